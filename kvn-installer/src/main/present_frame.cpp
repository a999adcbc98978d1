/*
 * Ends an ImGui frame and shows it through OpenGL; the window's context must be current.
 */
#include "main/present_frame.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

namespace kvn::installer {

void present_frame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0, height = 0;
  // Measured in pixels, which can differ from the window size on scaled displays.
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

}  // namespace kvn::installer
