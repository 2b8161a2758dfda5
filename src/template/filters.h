// The filters (`x|f(a)`) and tests (`x is t`) templates may use: their
// names, which the parser checks, and their work, which is
// `Renderer::eval_filter` and `Renderer::eval_test` in filters.cpp.
// Internal to src/template/.
#pragma once
#include <string_view>

namespace tovik::web::templating {

bool is_filter(std::string_view name);
bool is_test(std::string_view name);

}  // namespace tovik::web::templating
