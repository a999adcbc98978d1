# Turns a scene recipe (one element per line, read from standard input) into ImageMagick drawing
# commands (MVG). Randomness comes from a Park-Miller generator seeded per element, whose products
# stay below 2^53 and so are exact in awk's doubles: the same recipe always draws the same picture.
#
#   stars  SEED COUNT BOTTOM COLOUR             small points above y = BOTTOM
#   disc   X Y R COLOUR                         sun or moon
#   ridge  SEED BASE AMP ROUGH COLOUR [TREES]   mountain line: BASE - AMP * fractal, filled below;
#                                               TREES > 0 puts that many firs on it, in its colour
#   hills  SEED BASE AMP WAVES COLOUR           smooth rolling line (dunes, downs), filled below
#   castle X BASE SCALE COLOUR                  keep with towers standing on y = BASE
#   birds  SEED COUNT X0 Y0 X1 Y1 SIZE COLOUR   gliding birds inside the box
#   rect   X0 Y0 X1 Y1 COLOUR                   plain filled rectangle
#   streaks SEED COUNT Y0 Y1 COLOUR             short light lines on water
#   aurora SEED COUNT Y AMP R,G,B               soft wavy curtains of light around y = Y
#   cone   X BASE TOP_W BASE_W HEIGHT COLOUR    volcano standing on y = BASE
# W and H (picture size) come in with -v.

function rnd() {
  state = (state * 16807) % 2147483647
  return state / 2147483647
}
function seed(s) { state = (s * 7919 + 1) % 2147483647; rnd(); rnd() }
function fmt(v) { return sprintf("%.1f", v) }

function ridge_points(base, amp, rough,    n, step, half, i, scale) {
  n = 128
  h[0] = rnd(); h[n] = rnd()
  step = n; scale = rough
  while (step > 1) {
    half = step / 2
    for (i = half; i < n; i += step) h[i] = (h[i - half] + h[i + half]) / 2 + (rnd() - 0.5) * scale
    scale *= 0.55
    step = half
  }
  for (i = 0; i <= n; i++) {
    px[i] = -4 + i * (W + 8) / n
    py[i] = base - amp * h[i]
  }
  npts = n
}

function fill_below(colour,    i, s) {
  s = "polygon"
  for (i = 0; i <= npts; i++) s = s " " fmt(px[i]) "," fmt(py[i])
  s = s " " fmt(W + 4) "," fmt(H + 4) " -4," fmt(H + 4)
  print "fill " colour
  print s
}

function firs(count, colour,    k, i, x, y, th, tw) {
  print "fill " colour
  for (k = 0; k < count; k++) {
    i = int(rnd() * npts)
    x = px[i]; y = py[i] + 2
    th = 10 + rnd() * 16; tw = th * 0.32
    print "polygon " fmt(x) "," fmt(y - th) " " fmt(x + tw) "," fmt(y + 2) " " fmt(x - tw) "," fmt(y + 2)
  }
}

{
  if ($0 ~ /^[ \t]*(#|$)/) next
  kind = $1
  if (kind == "stars") {
    seed($2)
    for (k = 0; k < $3; k++) {
      x = rnd() * W; y = rnd() * rnd() * $4; r = 0.4 + rnd() * rnd() * 1.1
      print "fill " $5
      print "fill-opacity " sprintf("%.2f", 0.35 + rnd() * 0.65)
      print "circle " fmt(x) "," fmt(y) " " fmt(x + r) "," fmt(y)
    }
    print "fill-opacity 1"
  } else if (kind == "disc") {
    print "fill " $5
    print "circle " $2 "," $3 " " ($2 + $4) "," $3
  } else if (kind == "ridge") {
    seed($2)
    ridge_points($3, $4, $5)
    fill_below($6)
    if ($7 > 0) firs($7, $6)
  } else if (kind == "hills") {
    seed($2)
    p1 = rnd() * 6.283; p2 = rnd() * 6.283
    npts = 100
    for (i = 0; i <= npts; i++) {
      px[i] = -4 + i * (W + 8) / npts
      t = px[i] / W * 6.283 * $5
      py[i] = $3 - $4 * (0.65 * sin(t + p1) + 0.35 * sin(2.3 * t + p2))
    }
    fill_below($6)
  } else if (kind == "castle") {
    x = $2; b = $3; s = $4
    print "fill " $5
    print "rectangle " fmt(x - 34 * s) "," fmt(b - 30 * s) " " fmt(x + 34 * s) "," fmt(b)
    print "rectangle " fmt(x - 46 * s) "," fmt(b - 52 * s) " " fmt(x - 30 * s) "," fmt(b)
    print "rectangle " fmt(x + 30 * s) "," fmt(b - 48 * s) " " fmt(x + 46 * s) "," fmt(b)
    print "rectangle " fmt(x - 9 * s) "," fmt(b - 78 * s) " " fmt(x + 9 * s) "," fmt(b)
    print "polygon " fmt(x - 12 * s) "," fmt(b - 78 * s) " " fmt(x) "," fmt(b - 100 * s) " " fmt(x + 12 * s) "," fmt(b - 78 * s)
    print "polygon " fmt(x - 49 * s) "," fmt(b - 52 * s) " " fmt(x - 38 * s) "," fmt(b - 68 * s) " " fmt(x - 27 * s) "," fmt(b - 52 * s)
    print "polygon " fmt(x + 27 * s) "," fmt(b - 48 * s) " " fmt(x + 38 * s) "," fmt(b - 63 * s) " " fmt(x + 49 * s) "," fmt(b - 48 * s)
    for (k = -30; k < 30; k += 10) {
      print "rectangle " fmt(x + k * s) "," fmt(b - 35 * s) " " fmt(x + (k + 5) * s) "," fmt(b - 29 * s)
    }
    print "fill #f2c14e"
    print "rectangle " fmt(x - 2 * s) "," fmt(b - 60 * s) " " fmt(x + 2 * s) "," fmt(b - 52 * s)
    print "rectangle " fmt(x - 40 * s) "," fmt(b - 38 * s) " " fmt(x - 36 * s) "," fmt(b - 32 * s)
  } else if (kind == "birds") {
    seed($2)
    print "fill none"
    print "stroke " $9
    print "stroke-width " sprintf("%.1f", $8 / 5)
    print "stroke-linecap round"
    for (k = 0; k < $3; k++) {
      x = $4 + rnd() * ($6 - $4); y = $5 + rnd() * ($7 - $5); s = $8 * (0.6 + rnd() * 0.6)
      print "path 'M " fmt(x - s) "," fmt(y - s * 0.15) " Q " fmt(x - s * 0.45) "," fmt(y - s * 0.55) " " fmt(x) "," fmt(y + s * 0.1) " Q " fmt(x + s * 0.45) "," fmt(y - s * 0.55) " " fmt(x + s) "," fmt(y - s * 0.15) "'"
    }
    print "stroke none"
  } else if (kind == "cone") {
    x = $2; b = $3
    print "fill " $7
    print "path 'M " fmt(x - $5 / 2) "," fmt(b) " Q " fmt(x - $4) "," fmt(b - $6 * 0.35) " " fmt(x - $4 / 2) "," fmt(b - $6) " L " fmt(x + $4 / 2) "," fmt(b - $6) " Q " fmt(x + $4) "," fmt(b - $6 * 0.35) " " fmt(x + $5 / 2) "," fmt(b) " Z'"
  } else if (kind == "rect") {
    print "fill " $6
    print "rectangle " $2 "," $3 " " $4 "," $5
  } else if (kind == "aurora") {
    seed($2)
    print "fill none"
    print "stroke-linecap round"
    for (k = 0; k < $3; k++) {
      p = rnd() * 6.283; f = 1 + rnd() * 2; y0 = $4 + (rnd() - 0.5) * $5
      s = "path 'M"
      for (x = -10; x <= W + 10; x += 10) {
        s = s " " fmt(x) "," fmt(y0 + $5 * sin(x / W * 6.283 * f + p) * 0.5)
      }
      for (pass = 0; pass < 3; pass++) {
        print "stroke rgba(" $6 "," sprintf("%.2f", 0.06 + pass * 0.05) ")"
        print "stroke-width " (36 - pass * 13)
        print s "'"
      }
    }
    print "stroke none"
  } else if (kind == "streaks") {
    seed($2)
    print "fill " $6
    print "fill-opacity 0.35"
    for (k = 0; k < $3; k++) {
      y = $4 + rnd() * ($5 - $4); x = rnd() * W; w = 6 + rnd() * 30 * (y - $4 + 10) / ($5 - $4 + 10)
      print "rectangle " fmt(x) "," fmt(y) " " fmt(x + w) "," fmt(y + 0.8)
    }
    print "fill-opacity 1"
  }
}
