# The installer window: Dear ImGui with its GLFW and OpenGL 3 backends (Debian's libimgui.a
# holds both), stb_image for the embedded PNGs, and the X server, input tool and screenshot
# tools the real-window tests drive it with.
KST_EXTRA_PACKAGES+=(libimgui-dev libglfw3-dev libstb-dev libgl-dev fonts-dejavu-core
  xvfb xdotool x11-utils imagemagick)
