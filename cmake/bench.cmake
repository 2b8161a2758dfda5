# Benchmarks (run by hand or by bench/*/run.sh, never as tests).
#
# include(cmake/bench.cmake) after tovik_core is defined, or pass it as
# -DCMAKE_PROJECT_INCLUDE=cmake/bench.cmake at configure time; target names
# are resolved when the build is generated, so both orders work.
include_guard(GLOBAL)

add_executable(tovik_bench_compress ${CMAKE_SOURCE_DIR}/bench/compress/compress_bench.cpp)
target_link_libraries(tovik_bench_compress PRIVATE tovik_core)
# Set here too: as a project include this runs before the top-level settings.
target_compile_features(tovik_bench_compress PRIVATE cxx_std_20)
target_compile_options(tovik_bench_compress PRIVATE -Wall -Wextra)

add_executable(tovik_bench_terminal ${CMAKE_SOURCE_DIR}/bench/terminal/frame_bench.cpp)
target_link_libraries(tovik_bench_terminal PRIVATE tovik_core)
target_compile_features(tovik_bench_terminal PRIVATE cxx_std_20)
target_compile_options(tovik_bench_terminal PRIVATE -Wall -Wextra)

add_executable(tovik_bench_draft ${CMAKE_SOURCE_DIR}/bench/terminal/draft_bench.cpp)
target_link_libraries(tovik_bench_draft PRIVATE tovik_core)
target_compile_features(tovik_bench_draft PRIVATE cxx_std_20)
target_compile_options(tovik_bench_draft PRIVATE -Wall -Wextra)

add_executable(tovik_bench_markdown ${CMAKE_SOURCE_DIR}/bench/markdown/markdown_bench.cpp)
target_link_libraries(tovik_bench_markdown PRIVATE tovik_core)
target_compile_features(tovik_bench_markdown PRIVATE cxx_std_20)
target_compile_options(tovik_bench_markdown PRIVATE -Wall -Wextra)
