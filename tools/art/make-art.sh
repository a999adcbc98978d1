#!/usr/bin/env bash
# Draws every image of the setup program's window and writes them as PNG files to
# kvn-installer/assets/ (or to the folder given as the only argument):
#
#   bg_1.png bg_2.png bg_3.png              500 x 450  backgrounds: welcome, folder, installing/done
#   {install,start,search,cancel,ok}_{normal,press}.png
#                                           61 x 35    image buttons, released and held
#   install_bar.png                         421 x 18   progress bar fill (drawn cropped, not scaled)
#   install_complete.png                    389 x 59   done banner; the ok button sits in its slot
#   img_01.png ... img_10.png               500 x 317  slideshow pictures
#   icon.png                                1024 x 1024 window icon (RGBA); icon.ico: the same in
#                                           256 to 16 pixels for the Windows executable
#
# All but the icon are 8-bit RGB. Buttons carry symbols, not words: there is one image per button
# for both languages. The backgrounds leave the window's fixed places free: a light band at
# y 317..333 for the brown language toggle, a dark panel below it for the light text lines, the
# bar's groove at (40, 365), the folder field at (34, 360) and the button corners in the panel's
# colour.
#
# Needs ImageMagick and the DejaVu fonts (./kst deps installs both). The
# output is the same bytes on every run: all randomness is seeded (tools/art/scene.awk) and no
# time or date chunk is written. Run it again after changing a picture and commit the PNG files.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
OUT="${1:-$HERE/../../kvn-installer/assets}"
# Debian's own binary by name: a "convert" earlier in PATH could be anything.
IM="$(command -v convert-im6.q16 || command -v convert)"
FONTS=/usr/share/fonts/truetype/dejavu
SANS="$FONTS/DejaVuSans-Bold.ttf"
SERIF="$FONTS/DejaVuSerif-Bold.ttf"
for f in "$SANS" "$SERIF"; do [ -r "$f" ] || { echo "make-art: $f missing (./kst deps)" >&2; exit 1; }; done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"

# The palette.
PARCH='#fafad2'   # the window's text colour
GOLD='#f2c14e'
AMBER='#d8892a'
RUST='#b4501c'
INK='#3a1606'     # symbols on gold
BROWN='#5a2108'   # the toggle's colour
PANEL='#131829'   # the lower panel, also behind every button corner
DEEP='#0a0d18'    # grooves and fields
EDGE='#7a5a24'    # dim gold lines

# write_rgb IN OUT / write_rgba IN OUT: the final PNG, without anything that changes per run.
write_png() {
  "$IM" "$2" -strip -depth 8 -define png:exclude-chunks=date,time,zTXt,tEXt,iTXt \
    -define png:compression-level=9 "$1:$3"
}
write_rgb() { write_png PNG24 "$1" "$OUT/$2"; }
write_rgba() { write_png PNG32 "$1" "$OUT/$2"; }

# scene OUT W H SKY_TOP SKY_BOTTOM GLOW_X GLOW_Y GLOW_R GLOW_COLOUR WATER_Y WATER_TINT, with the
# recipe of tools/art/scene.awk on standard input. WATER_Y > 0 mirrors the picture below it.
scene() {
  local out=$1 w=$2 h=$3 top=$4 bottom=$5 gx=$6 gy=$7 gr=$8 gc=$9 wy=${10} wt=${11}
  awk -v W="$w" -v H="$h" -f "$HERE/scene.awk" >"$WORK/scene.mvg"
  "$IM" -size "${w}x${h}" "gradient:$top-$bottom" \
    \( -size "${w}x${h}" -define "gradient:center=$gx,$gy" -define "gradient:radii=$gr,$gr" \
    "radial-gradient:$gc-rgba(0,0,0,0)" \) -compose over -composite \
    -draw "$(cat "$WORK/scene.mvg")" "$out"
  if [ "$wy" -gt 0 ]; then
    local rh=$((h - wy))
    "$IM" "$out" \
      \( +clone -crop "${w}x${rh}+0+$((wy - rh))" +repage -flip -fill "$wt" -colorize 40% \) \
      -geometry "+0+$wy" -compose over -composite "$out"
    awk -v W="$w" -v H="$h" -f "$HERE/scene.awk" >"$WORK/water.mvg" <<EOF
rect 0 $wy $w $((wy + 1)) rgba(250,250,210,0.4)
streaks 5 $((rh / 4)) $((wy + 3)) $((h - 4)) $PARCH
EOF
    "$IM" "$out" -draw "$(cat "$WORK/water.mvg")" "$out"
  fi
}

# rune_mark SIZE OUT: the game's mark, a K-rune in a ring, gold on transparent, SIZE pixels square.
rune_mark() {
  local s=$1 out=$2
  "$IM" -size 1024x1024 xc:none -fill none -stroke "$GOLD" -strokewidth 30 \
    -draw "circle 512,512 512,172" \
    -strokewidth 74 -draw "stroke-linecap round line 430,300 430,724" \
    -draw "stroke-linecap round stroke-linejoin round polyline 640,300 440,512 640,724" \
    -resize "${s}x${s}" "$out"
}

# title IN OUT POINTSIZE Y: "Kestrune" in gold, centred, its top at Y, over a soft shadow.
title() {
  local in=$1 out=$2 pt=$3 y=$4
  "$IM" -size 500x317 xc:black -font "$SERIF" -pointsize "$pt" -fill white -gravity north \
    -annotate "+0+$y" Kestrune "$WORK/title-mask.miff"
  "$IM" "$in" \
    \( "$WORK/title-mask.miff" -blur 0x5 -level 0,70% -background black -alpha shape \
    -channel A -evaluate multiply 0.85 +channel \) -geometry +2+4 -compose over -composite \
    \( -size 500x317 "gradient:#fff1b8-#c97a22" "$WORK/title-mask.miff" -alpha off \
    -compose copyopacity -composite \) -geometry +0+0 -compose over -composite \
    "$out"
}

# lower OUT: the band for the language toggle and the dark panel below it.
lower() {
  local out=$1
  "$IM" -size 500x133 "xc:$PANEL" \
    \( -size 500x16 "gradient:#f1e4b6-#d8c185" \) -geometry +0+0 -compose over -composite \
    -fill none -stroke "$GOLD" -strokewidth 1 -draw "line 0,0.5 500,0.5" \
    -stroke "$BROWN" -draw "line 0,16.5 500,16.5" \
    -stroke "$EDGE" -draw "rectangle 6.5,21.5 493.5,126.5" \
    "$out"
}

# background TOP OUT MVG: the 500 x 317 picture TOP over the lower part, then the MVG drawing.
background() {
  local top=$1 out=$2 draw=$3
  lower "$WORK/lower.miff"
  "$IM" "$top" "$WORK/lower.miff" -append -draw "$draw" "$out"
}

# ---------------------------------------------------------------------------------------------
# Backgrounds: one dusk valley, seen three ways.

rune_mark 86 "$WORK/mark86.png"
rune_mark 28 "$WORK/mark28.png"

scene "$WORK/top1.miff" 500 317 '#1c1f46' '#e8925a' 250 300 300 'rgba(255,190,120,0.75)' 0 none <<'R'
stars 101 70 120 #fff6dc
disc 392 92 18 #fff2cc
ridge 102 232 90 1.3 #6c4a72
ridge 103 262 80 1.2 #47324f
ridge 104 292 60 1.0 #2c2038
ridge 105 316 30 0.7 #1a1426 26
birds 106 3 70 150 190 200 9 #1a1426
R
title "$WORK/top1.miff" "$WORK/top1t.miff" 66 98
"$IM" "$WORK/top1t.miff" "$WORK/mark86.png" -geometry +207+12 -compose over -composite "$WORK/top1t.miff"
background "$WORK/top1t.miff" "$WORK/bg_1.miff" "
  image over 24,398 28,28 '$WORK/mark28.png'
  fill $EDGE font '$SANS' font-size 11 text 58,417 '1.0.27'"
write_rgb "$WORK/bg_1.miff" bg_1.png

scene "$WORK/top2.miff" 500 317 '#232552' '#f0a865' 140 250 260 'rgba(255,205,140,0.7)' 246 '#1b2140' <<'R'
disc 140 236 30 #ffe3a8
ridge 201 200 80 1.2 #7d5a80
ridge 202 228 70 1.1 #5a3f63
ridge 203 250 40 0.9 #3a2a46 20
birds 204 4 260 120 440 180 8 #2a1f36
R
title "$WORK/top2.miff" "$WORK/top2t.miff" 48 24
background "$WORK/top2t.miff" "$WORK/bg_2.miff" "
  fill $DEEP stroke $EDGE stroke-width 1 rectangle 31.5,356.5 408.5,380.5
  stroke none fill $GOLD
  path 'M 34,341 L 40,341 L 42,343 L 50,343 L 50,353 L 34,353 Z'
  fill $EDGE rectangle 56,347 396,347.8"
write_rgb "$WORK/bg_2.miff" bg_2.png

scene "$WORK/top3.miff" 500 317 '#0b0f26' '#5a3a66' 250 317 280 'rgba(240,150,110,0.45)' 0 none <<'R'
stars 301 160 250 #ffffff
aurora 302 2 120 60 120,230,190
disc 446 40 14 #f4f0da
ridge 303 250 90 1.3 #2e2a50
ridge 304 280 70 1.1 #1e1c38
ridge 305 314 40 0.8 #121024 30
R
title "$WORK/top3.miff" "$WORK/top3t.miff" 60 70
background "$WORK/top3t.miff" "$WORK/bg_3.miff" "
  stroke none fill $GOLD
  path 'M 76,336 L 82,336 L 84,338 L 93,338 L 93,348 L 76,348 Z'
  fill $DEEP stroke $EDGE stroke-width 1 rectangle 38.5,363.5 461.5,383.5
  stroke none fill $GOLD
  polygon 84,403 90,409 84,415 78,409"
write_rgb "$WORK/bg_3.miff" bg_3.png

# ---------------------------------------------------------------------------------------------
# Buttons: a gold plate for the steps forward, a slate plate for browse and cancel.

symbol_mvg() {
  case $1 in
    install) echo "stroke-width 3.2 line 30.5,8 30.5,19 fill COL stroke none polygon 23.5,16 37.5,16 30.5,24 fill none stroke COL stroke-width 2.6 polyline 20,22 20,27.5 41,27.5 41,22" ;;
    start) echo "stroke none fill COL polygon 25,8.5 25,26.5 40,17.5" ;;
    search) echo "stroke-width 3 circle 28,15.5 28,22 stroke-width 4.2 line 33,21 38.5,26.5" ;;
    cancel) echo "stroke-width 4 line 23.5,10.5 37.5,24.5 line 37.5,10.5 23.5,24.5" ;;
    ok) echo "stroke-width 4.4 polyline 21.5,17.5 28,24 39.5,10.5" ;;
  esac
}

button() {
  local name=$1 kind=$2 state=$3
  local top bottom border sym light dy=0
  if [ "$kind" = gold ]; then
    top='#f7cf6a' bottom='#c26a1c' border='#2a1206' sym=$INK light='#ffeab0'
  else
    top='#4a5478' bottom='#232a45' border="$EDGE" sym=$PARCH light='#7c88b0'
  fi
  if [ "$state" = press ]; then
    local t=$top; top=$bottom; bottom=$t; dy=1
    light='rgba(0,0,0,0.35)'
  fi
  local draw
  draw="$(symbol_mvg "$name")"
  "$IM" -size 61x35 "xc:$PANEL" \
    \( -size 59x33 "gradient:$top-$bottom" \( -size 59x33 xc:black -fill white \
    -draw "roundrectangle 0,0 58,32 6,6" \) -alpha off -compose copyopacity -composite \) \
    -geometry +1+1 -compose over -composite \
    -fill none -stroke "$border" -strokewidth 1 -draw "roundrectangle 0.5,0.5 60.5,34.5 6.5,6.5" \
    -stroke "$light" -draw "line 6,2 55,2" \
    \( -size 61x35 xc:none -fill none -stroke "rgba(0,0,0,0.35)" \
    -draw "stroke-linecap round stroke-linejoin round ${draw//COL/rgba(0,0,0,0.35)}" \) \
    -geometry "+0+$((dy + 1))" -compose over -composite \
    \( -size 61x35 xc:none -fill none -stroke "$sym" \
    -draw "stroke-linecap round stroke-linejoin round ${draw//COL/$sym}" \) \
    -geometry "+0+$dy" -compose over -composite \
    "$WORK/button.miff"
  write_rgb "$WORK/button.miff" "${name}_${state}.png"
}

for state in normal press; do
  button install gold "$state"
  button start gold "$state"
  button ok gold "$state"
  button search slate "$state"
  button cancel slate "$state"
done

# ---------------------------------------------------------------------------------------------
# Progress bar fill: rust to gold from left to right, so the colour tells how far it is.

stripes=""
for x in $(seq -20 14 430); do stripes+=" polygon $x,18 $((x + 7)),18 $((x + 25)),0 $((x + 18)),0"; done
"$IM" -size 18x421 "gradient:$GOLD-$RUST" -rotate -90 \
  -fill 'rgba(255,255,255,0.10)' -draw "$stripes" \
  \( -size 421x9 'gradient:rgba(255,255,255,0.45)-rgba(255,255,255,0.05)' \) -geometry +0+1 \
  -compose over -composite \
  -fill none -stroke 'rgba(255,240,200,0.8)' -draw "line 0,0.5 421,0.5" \
  -stroke 'rgba(60,20,4,0.7)' -draw "line 0,17.5 421,17.5" "$WORK/bar.miff"
write_rgb "$WORK/bar.miff" install_bar.png

# ---------------------------------------------------------------------------------------------
# Done banner: a check in a gold medal, the name, and the slot the ok button fills
# (banner x 318..379, y 13..48).

"$IM" -size 389x59 "gradient:#262d52-#10142a" \
  -fill none -stroke "$GOLD" -strokewidth 1 -draw "rectangle 0.5,0.5 388.5,58.5" \
  -stroke "$EDGE" -draw "rectangle 3.5,3.5 385.5,55.5" \
  -stroke none -fill "$PANEL" -draw "rectangle 316,11 380,49" \
  -fill none -stroke "$EDGE" -draw "rectangle 315.5,10.5 381.5,50.5" \
  -stroke none -fill "$RUST" -draw "circle 38,29.5 38,50" \
  -fill "$GOLD" -draw "circle 38,29.5 38,48" \
  -fill none -stroke "$INK" -strokewidth 5 \
  -draw "stroke-linecap round stroke-linejoin round polyline 28,30 35.5,37.5 48,22" \
  -stroke none -fill "$PARCH" -font "$SERIF" -pointsize 30 -gravity west -annotate +70+0 Kestrune \
  -fill "$GOLD" -draw "polygon 234,29.5 238,25.5 242,29.5 238,33.5" \
  -draw "polygon 252,29.5 256,25.5 260,29.5 256,33.5" \
  -draw "polygon 270,29.5 274,25.5 278,29.5 274,33.5" \
  "$WORK/banner.miff"
write_rgb "$WORK/banner.miff" install_complete.png

# ---------------------------------------------------------------------------------------------
# Icon: the mark on a night-blue tile.

rune_mark 820 "$WORK/mark820.png"
"$IM" -size 1024x1024 xc:none \
  \( -size 1024x1024 "gradient:#323a72-#0e1226" \( -size 1024x1024 xc:black -fill white \
  -draw "roundrectangle 40,40 984,984 190,190" \) -alpha off -compose copyopacity -composite \) \
  -compose over -composite \
  \( "$WORK/mark820.png" -fill black -colorize 100% -blur 0x14 -channel A -evaluate multiply 0.6 \
  +channel \) -geometry +102+118 -compose over -composite \
  "$WORK/mark820.png" -geometry +102+102 -compose over -composite \
  -fill none -stroke 'rgba(242,193,78,0.55)' -strokewidth 8 \
  -draw "roundrectangle 44,44 980,980 186,186" "$WORK/icon.miff"
write_rgba "$WORK/icon.miff" icon.png
"$IM" "$OUT/icon.png" -define icon:auto-resize=256,128,64,48,32,16 "$WORK/icon.ico"
cp "$WORK/icon.ico" "$OUT/icon.ico"

# ---------------------------------------------------------------------------------------------
# Slides: ten lands, each with its own light, and its name on a dark strip at the foot.

ROMAN=(I II III IV V VI VII VIII IX X)

# slide NUMBER NAME SKY_TOP SKY_BOTTOM GLOW_X GLOW_Y GLOW_R GLOW_COLOUR WATER_Y WATER_TINT, the
# layers on standard input as for scene: the land, then its number and name on the strip.
slide() {
  local n=$1 name=$2 file
  shift 2
  scene "$WORK/slide.miff" 500 317 "$@"
  file=$(printf 'img_%02d.png' "$n")
  "$IM" "$WORK/slide.miff" \
    \( -size 500x72 'gradient:rgba(8,10,22,0)-rgba(8,10,22,0.85)' \) -geometry +0+245 \
    -compose over -composite \
    -fill "$GOLD" -font "$SERIF" -pointsize 13 -gravity southwest -annotate +22+36 "${ROMAN[n - 1]}" \
    -fill "$PARCH" -font "$SANS" -pointsize 17 -kerning 3 -annotate +21+13 "$name" \
    -fill "$GOLD" -draw "rectangle 22,307 180,307.8" \
    -draw "polygon 184,307.4 188,303.4 192,307.4 188,311.4" \
    "$WORK/slide.miff"
  write_rgb "$WORK/slide.miff" "$file"
}

slide 1 ESKARUN '#3b2a5a' '#f4a77a' 360 210 170 'rgba(255,214,160,0.85)' 0 none <<'R'
disc 360 200 26 #fff0c8
ridge 11 196 110 1.4 #b0708a
ridge 12 236 90 1.3 #7a4a6e
ridge 13 272 70 1.1 #4a2c4e
ridge 14 306 40 0.8 #2a1a33 18
birds 15 4 90 60 260 120 9 #3a2040
R

slide 2 'THAL VEYRA' '#7fb8a4' '#e6edc4' 150 120 200 'rgba(255,250,210,0.7)' 0 none <<'R'
ridge 21 176 100 1.3 #8fb09a
ridge 22 220 80 1.1 #5d8a6c
hills 23 252 18 1.5 #3f6e4f
ridge 24 288 35 0.8 #24472f 40
ridge 25 312 25 0.6 #14301e 30
birds 26 3 280 50 420 110 8 #20402a
R

slide 3 SAHRUN '#e8a04a' '#fbe3a0' 330 90 220 'rgba(255,250,220,0.8)' 0 none <<'R'
disc 330 90 30 #fffbe8
hills 31 200 10 1.2 #e0a860
cone 120 205 14 120 36 #c98a4c
hills 32 232 16 1.6 #c88442
hills 33 262 20 1.1 #a8642c
hills 34 296 16 1.8 #7a4420
birds 35 2 380 130 460 170 8 #6a3a1a
R

slide 4 ORUNETH '#060a1c' '#1c3650' 250 150 280 'rgba(60,200,160,0.30)' 252 '#0a1830' <<'R'
stars 41 180 230 #ffffff
aurora 42 3 90 70 90,240,180
aurora 43 1 60 40 170,120,240
disc 400 60 14 #f4f1dc
ridge 44 205 90 1.4 #1e3050
ridge 45 238 60 1.1 #12203a 24
R

slide 5 VASKIR '#5d86b8' '#e4eef6' 120 60 200 'rgba(255,255,255,0.7)' 0 none <<'R'
ridge 51 170 130 1.5 #eef4fa
ridge 52 200 110 1.3 #b8cce0
ridge 53 240 80 1.2 #7f9ab8
ridge 54 282 50 0.9 #4a6486 30
ridge 55 312 25 0.6 #2a3c58 26
birds 56 2 300 60 380 100 8 #2a3c58
R

slide 6 LUMETH '#2b1e4a' '#f08a4a' 250 200 240 'rgba(255,170,90,0.8)' 210 '#2a1840' <<'R'
disc 250 196 34 #ffd9a0
ridge 61 200 60 1.2 #6a3a5e
ridge 62 210 30 0.8 #3a2040 16
birds 63 5 300 50 460 140 9 #2a1838
R

slide 7 DRAVHOLD '#2a0c16' '#e0602c' 250 250 230 'rgba(255,150,80,0.7)' 0 none <<'R'
disc 250 236 40 #ffc07a
ridge 71 250 70 1.2 #6a2228
hills 72 275 20 1 #3a1018
castle 330 262 0.9 #1a060c
ridge 73 305 20 0.5 #12040a 12
birds 74 6 60 40 220 140 10 #1a060c
R

slide 8 SEYRA '#4ab0c8' '#d8f2ee' 380 120 220 'rgba(255,255,240,0.7)' 196 '#0e6a80' <<'R'
disc 380 110 22 #fffdf0
hills 81 190 10 2.5 #6fb6b8
ridge 82 194 50 1.1 #2f7a72
rect 0 196 500 317 #1c7e92
ridge 83 196 26 0.9 #3a8a6a 8
birds 84 5 60 50 300 130 8 #205060
R

slide 9 ASHKAR '#120608' '#5a1a14' 300 160 200 'rgba(255,90,30,0.55)' 0 none <<'R'
stars 91 40 120 #ffb090
cone 300 240 46 300 150 #2a0e0c
disc 300 92 18 #ff7a2a
ridge 92 258 60 1.2 #1c0a0a
ridge 93 300 40 0.9 #0c0404 10
R

slide 10 YELVIN '#f0b070' '#fbe6c0' 100 180 220 'rgba(255,240,200,0.8)' 0 none <<'R'
disc 100 170 26 #fff4dc
hills 101 200 16 1.3 #d89a64
hills 102 226 18 1.7 #c0703a 
ridge 103 262 40 1.0 #9a4a22 34
ridge 104 296 30 0.8 #6a2e16 40
ridge 105 316 16 0.5 #3e1a0c 30
birds 106 4 240 60 440 140 9 #4a200e
R

echo "make-art: images written to $OUT" >&2
