#include "bench_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "rollbook/StoreSetup.h"

namespace rollbookbench {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_rollbook: %s\n", what.c_str());
    std::exit(1);
}

struct Folder {
    std::string path;
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

Rollbook* Store() {
    // The folder outlives the server: statics end in the reverse order of
    // their making, and the server is started after the folder is made.
    static Folder folder = [] {
        char name[] = "/tmp/bench-rollbook-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            Fail("cannot make a temporary folder");
        }
        return Folder{std::string(name) + "/"};
    }();
    static bool ready = [] {
        std::string error;
        // A school year of results wants a larger buffer pool than one classroom.
        if (!rollbook::CreateStore(folder.path, false, error,
                                   "innodb_buffer_pool_size=512M\ninnodb_log_file_size=128M")) {
            Fail(error);
        }
        if (chdir(folder.path.c_str()) != 0 || Rollbook::GetInstance()->Init() != 200) {
            Fail("cannot open the store");
        }
        return true;
    }();
    (void)ready;
    return Rollbook::GetInstance();
}

MYSQL* Direct() {
    static MYSQL* connection = [] {
        Store();
        MYSQL* m = mysql_init(nullptr);
        mysql_options(m, MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
        if (mysql_real_connect(m, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) == nullptr ||
            mysql_query(m, "USE REVIV") != 0) {
            Fail(std::string("direct connection: ") + mysql_error(m));
        }
        mysql_set_character_set(m, "utf8mb4");
        // Closed before the server ends, which was started before this.
        std::atexit([] { mysql_close(Direct()); });
        return m;
    }();
    return connection;
}

void DirectExec(const std::string& statement) {
    if (mysql_real_query(Direct(), statement.data(), statement.size()) != 0) {
        Fail(std::string("statement failed: ") + mysql_error(Direct()));
    }
    if (MYSQL_RES* result = mysql_store_result(Direct())) {
        mysql_free_result(result);
    }
    mysql_commit(Direct());
}

std::string DirectQuote(const char* data, unsigned long length) {
    std::string out(2 * length + 3, '\0');
    out[0] = '\'';
    unsigned long n = mysql_real_escape_string(Direct(), out.data() + 1, data, length);
    out[n + 1] = '\'';
    out.resize(n + 2);
    return out;
}

}  // namespace rollbookbench
