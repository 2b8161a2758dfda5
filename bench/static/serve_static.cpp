// Benchmark-only server: serves one file through the real router,
// connection code and compression cache, as the program serves its
// embedded files. Usage: tovik_bench_static FILE URL_PATH PORT SECONDS [THREADS]
// (URL_PATH is the file's path under /static/, e.g. js/vendor/marked.min.js).
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "util/runtime.h"
#include "web/assets.h"
#include "web/server.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: " << argv[0] << " FILE URL_PATH PORT SECONDS [THREADS]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    static const std::string content = ss.str();
    static const std::string url_path = argv[2];
    static const tovik::web::AssetRecord record{url_path, std::nullopt, std::nullopt, {}, content};

    const unsigned threads = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 0;
    auto rt = tovik::Runtime::multi_thread(threads);
    auto server = std::make_shared<tovik::web::WebServer>(rt->executor(), "127.0.0.1",
                                                          static_cast<std::uint16_t>(std::atoi(argv[3])));
    server->static_assets = tovik::web::AssetTable(&record, 1);
    auto url = tovik::web::start_web_server(server);
    if (!url) {
        std::cerr << "start failed: " << url.error() << "\n";
        return 1;
    }
    std::cerr << "serving " << url.value() << "/static/" << url_path << "\n";
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[4])));
    rt->shutdown();
    return 0;
}
