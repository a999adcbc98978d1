// The end of every frame the program draws, in the installer window and in the small dialog
// window alike: what ImGui built is rendered over a black window and shown.
#pragma once

struct GLFWwindow;

namespace kvn::installer {

// Renders the ImGui frame begun since the last call and swaps `window`'s buffers.
void present_frame(GLFWwindow* window);

}  // namespace kvn::installer
