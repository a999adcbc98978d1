#include "platform/dll_search.h"

namespace kvn {

void harden_dll_search() {}

}  // namespace kvn
