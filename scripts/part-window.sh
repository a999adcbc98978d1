# The installer window: Dear ImGui with its GLFW and OpenGL 3 backends (Debian's libimgui.a
# holds both), stb_image for the embedded PNGs, and the X server, input tool and screenshot
# tools the real-window tests drive it with; xrdb (x11-xserver-utils) sets the X server's
# Xft.dpi, from which GLFW takes the display scale of the 150 % tests.
KST_EXTRA_PACKAGES+=(libimgui-dev libglfw3-dev libstb-dev libgl-dev fonts-dejavu-core
  xvfb xdotool x11-utils x11-xserver-utils imagemagick)
