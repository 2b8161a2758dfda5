#include "update/tls_library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

// Every OpenSSL function that the client's code (and the TLS stream it
// uses) calls. A name missing here fails the link, not a run.
#define TOVIK_TLS_FUNCTIONS(X)                                                                                      \
    X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new_bio_pair) X(BIO_read) X(BIO_write) X(ERR_clear_error)   \
    X(ERR_get_error) X(ERR_lib_error_string) X(ERR_reason_error_string) X(SSL_CTX_ctrl) X(SSL_CTX_free)            \
    X(SSL_CTX_get_default_passwd_cb_userdata) X(SSL_CTX_get_ex_data) X(SSL_CTX_get_verify_callback)               \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_new) X(SSL_CTX_set_default_passwd_cb_userdata)                     \
    X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_ex_data) X(SSL_CTX_set_options) X(SSL_CTX_set_verify)       \
    X(SSL_accept) X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get0_param) X(SSL_get_error) X(SSL_get_ex_data)     \
    X(SSL_get_shutdown) X(SSL_get_verify_result) X(SSL_new) X(SSL_read) X(SSL_set1_host) X(SSL_set_bio)           \
    X(SSL_set_ex_data) X(SSL_set_hostflags) X(SSL_write) X(TLS_client_method) X(TLS_method) X(TLS_server_method)    \
    X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_get_default_cert_dir) X(X509_get_default_cert_dir_env)                \
    X(X509_get_default_cert_file_env) X(X509_verify_cert_error_string) X(OPENSSL_init_ssl)                        \
    TOVIK_TLS_ERROR_TEXTS(X)

// The loaders of each library's error texts: libssl's, and those of
// libcrypto's libraries that have one of their own.
#define TOVIK_TLS_ERROR_TEXTS(X)                                                                                   \
    X(ERR_load_ERR_strings) X(ERR_load_SSL_strings) X(ERR_load_ASN1_strings) X(ERR_load_ASYNC_strings)             \
    X(ERR_load_BIO_strings) X(ERR_load_BN_strings) X(ERR_load_BUF_strings) X(ERR_load_CMS_strings)                \
    X(ERR_load_COMP_strings) X(ERR_load_CONF_strings) X(ERR_load_CRYPTO_strings) X(ERR_load_CT_strings)           \
    X(ERR_load_DH_strings) X(ERR_load_DSA_strings) X(ERR_load_EC_strings) X(ERR_load_ENGINE_strings)              \
    X(ERR_load_EVP_strings) X(ERR_load_KDF_strings) X(ERR_load_OBJ_strings) X(ERR_load_OCSP_strings)              \
    X(ERR_load_OSSL_STORE_strings) X(ERR_load_PEM_strings) X(ERR_load_PKCS12_strings) X(ERR_load_PKCS7_strings)   \
    X(ERR_load_RAND_strings) X(ERR_load_RSA_strings) X(ERR_load_TS_strings) X(ERR_load_UI_strings)                \
    X(ERR_load_X509V3_strings) X(ERR_load_X509_strings)

// One address slot per function, in zeroed memory (nothing to relocate at
// start-up), and under each function's name a jump through its slot. The
// jumps leave every argument register as it is, so one stub serves any
// signature.
#define TOVIK_TLS_SLOT(name) extern "C" __attribute__((visibility("hidden"))) void* tovik_tls_slot_##name;
TOVIK_TLS_FUNCTIONS(TOVIK_TLS_SLOT)
#undef TOVIK_TLS_SLOT
#define TOVIK_TLS_SLOT(name) void* tovik_tls_slot_##name = nullptr;
TOVIK_TLS_FUNCTIONS(TOVIK_TLS_SLOT)
#undef TOVIK_TLS_SLOT

#if defined(__x86_64__)
#define TOVIK_TLS_STUB(name)                 \
    ".globl " #name "\n"                     \
    ".type " #name ", @function\n"           \
    ".p2align 4\n" #name ":\n"               \
    "  jmp *tovik_tls_slot_" #name "(%rip)\n" \
    ".size " #name ", .-" #name "\n"
#elif defined(__aarch64__)
#define TOVIK_TLS_STUB(name)                                     \
    ".globl " #name "\n"                                         \
    ".type " #name ", %function\n"                               \
    ".p2align 2\n" #name ":\n"                                   \
    "  adrp x16, tovik_tls_slot_" #name "\n"                     \
    "  ldr x16, [x16, #:lo12:tovik_tls_slot_" #name "]\n"        \
    "  br x16\n"                                                 \
    ".size " #name ", .-" #name "\n"
#else
#error "no TLS stubs for this processor"
#endif

asm(".text\n" TOVIK_TLS_FUNCTIONS(TOVIK_TLS_STUB) ".previous\n");

// Declared here, not from the OpenSSL headers, which mark the text loaders
// as kept for compatibility only.
extern "C" int OPENSSL_init_ssl(std::uint64_t opts, const void* settings);
#define TOVIK_TLS_DECLARE(name) extern "C" int name();
TOVIK_TLS_ERROR_TEXTS(TOVIK_TLS_DECLARE)
#undef TOVIK_TLS_DECLARE

namespace tovik::update {

namespace {

// Whether an object's relocations write into segments mapped read-only.
bool has_text_relocations(const dl_phdr_info& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
        for (; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) return true;
        }
    }
    return false;
}

// Once every function is bound, the loader's tables of libssl and
// libcrypto (their symbol and string tables, hash tables and relocations,
// about 0.9 MB, in the read-only segment at the start of each file) are
// not read again; their pages are given back. They are never written, so
// anything that reads them later (dladdr, another lookup) has them mapped
// again from the file as they were.
int give_back_loader_tables(dl_phdr_info* info, std::size_t, void*) {
    const char* name = info->dlpi_name;
    if (name == nullptr) return 0;
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    if (std::strcmp(base, "libssl.so.3") != 0 && std::strcmp(base, "libcrypto.so.3") != 0) return 0;
    if (has_text_relocations(*info)) return 0;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_offset != 0 || ph.p_flags != PF_R) continue;
        const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
        const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
        if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
    return 0;
}

Result<void> bind_all() {
    // libssl names libcrypto, so one handle finds both libraries' functions.
    constexpr const char* kFile = "libssl.so.3";
    void* lib = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::string message = "无法加载 ";
        message += kFile;
        if (const char* why = dlerror(); why != nullptr) message.append(": ").append(why);
        return make_error(std::move(message));
    }
    const char* missing = nullptr;
#define TOVIK_TLS_BIND(name)                                                  \
    if (missing == nullptr) {                                                 \
        tovik_tls_slot_##name = dlsym(lib, #name);                            \
        if (tovik_tls_slot_##name == nullptr) missing = #name;                \
    }
    TOVIK_TLS_FUNCTIONS(TOVIK_TLS_BIND)
#undef TOVIK_TLS_BIND
    if (missing != nullptr) {
        std::string message = kFile;
        message.append(" 缺少函数 ").append(missing);
        return make_error(std::move(message));
    }
    dl_iterate_phdr(give_back_loader_tables, nullptr);
    // OpenSSL would load every library's error texts into a table on the
    // first SSL_CTX (about 0.2 MB); they are loaded when a message first
    // needs them instead (load_tls_error_texts). The configuration file is
    // read as usual.
    constexpr std::uint64_t kNoCryptoTexts = 0x00000001;  // OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS
    constexpr std::uint64_t kNoSslTexts = 0x00100000;     // OPENSSL_INIT_NO_LOAD_SSL_STRINGS
    if (OPENSSL_init_ssl(kNoCryptoTexts | kNoSslTexts, nullptr) != 1) return make_error(std::string("OpenSSL 初始化失败"));
    return {};
}

}  // namespace

void load_tls_error_texts() {
    static std::once_flag once;
    std::call_once(once, [] {
#define TOVIK_TLS_LOAD(name) (void)name();
        TOVIK_TLS_ERROR_TEXTS(TOVIK_TLS_LOAD)
#undef TOVIK_TLS_LOAD
    });
}

Result<void> load_tls_library() {
    static std::once_flag once;
    static Result<void> result = make_error(std::string("TLS library not loaded"));
    std::call_once(once, [] { result = bind_all(); });
    return result;
}

}  // namespace tovik::update
