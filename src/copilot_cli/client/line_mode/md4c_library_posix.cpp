/*
 * Looks up md_parse in the shared library on the first call and keeps the result, a null one
 * included, so failures aren't retried.
 */
#include "copilot_cli/client/line_mode/md4c_library.h"

#include <dlfcn.h>

namespace tovik::copilot_cli::line_mode {

MdParseFunction md4c_parse() {
    static const MdParseFunction parse = []() -> MdParseFunction {
        void* lib = dlopen("libmd4c.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return nullptr;
        return reinterpret_cast<MdParseFunction>(dlsym(lib, "md_parse"));
    }();
    return parse;
}

}  // namespace tovik::copilot_cli::line_mode
