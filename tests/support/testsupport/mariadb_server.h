// A private MariaDB server for one test program: its own data folder in a
// temporary folder, a free loopback port, root without a password.
//
// Making a data folder takes seconds, so it is made once per machine and
// user into a template folder (under a lock, so parallel tests wait for one
// another) and copied for every server.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "testsupport/net.h"
#include "testsupport/process.h"

namespace e2e {

// Makes a throwaway database server by copying a ready data folder and running mariadbd on the
// copy. Start must come first, since it sets the folder and port that Launch, Restart and Sql use.
// Launch returns only once the server answers or time runs out, so SQL can follow a successful
// Start at once. Stop keeps the data for a Restart, and the destructor removes it.
class MariaDbServer {
  public:
    ~MariaDbServer() {
        // The server must be gone before its folder is deleted under it.
        Stop();
        std::error_code ec;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // Starts the server; false with `error` set when it cannot.
    bool Start(std::string& error) {
        // An empty path means failure, with the reason already in error.
        std::string tmpl = Template(error);
        if (tmpl.empty()) {
            return false;
        }
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char name[] = "/tmp/tabulo-mariadb-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            error = "mkdtemp failed";
            return false;
        }
        // Stored before the copy, so the destructor also cleans up after a copy that failed
        // halfway.
        dir_ = name;
        std::error_code ec;
        std::filesystem::copy(tmpl, dir_ + "/data", std::filesystem::copy_options::recursive, ec);
        if (ec) {
            error = "cannot copy the template data folder: " + ec.message();
            return false;
        }
        port_ = testsupport::FreePort();
        return Launch(error);
    }

    // Stops the server (data kept) and starts it again on the same port.
    bool Restart(std::string& error) {
        // Stop waits for the exit, so the old process has let go of the data files and the port
        // before the new one starts.
        Stop();
        return Launch(error);
    }

    // SIGTERM asks for an orderly shutdown. Clearing the pointer makes a second call, such as the
    // destructor's, do nothing.
    void Stop() {
        if (server_) {
            server_->Signal(SIGTERM);
            server_->Wait();
            server_.reset();
        }
    }

    uint16_t port() const { return port_; }

    // Runs SQL as root with the command-line client; its output.
    Finished Sql(const std::string& sql) {
        // The options -N, -B and -r drop column names, table borders and escaping, so the output
        // is the bare values. A failing statement shows as a nonzero status.
        return Run({"/usr/bin/mariadb", "--no-defaults", "-h127.0.0.1",
                    "-P" + std::to_string(port_), "-uroot", "-N", "-B", "-r", "-e", sql});
    }

  private:
    // Used both to make the template and to run the copies, so the two agree on the log file size.
    // Skipping disk syncs and double writes trades crash durability for speed, which suits data
    // that is thrown away.
    static std::vector<std::string> ServerOptions() {
        return {"--innodb-flush-method=nosync", "--innodb-log-file-size=4M",
                "--innodb-buffer-pool-size=16M", "--innodb-doublewrite=0", "--skip-name-resolve"};
    }

    // Returns the template's data folder, building it on first use. The ready file, not the data
    // folder, marks a finished template, because an interrupted install leaves a partial data
    // folder behind.
    static std::string Template(std::string& error) {
        std::string base = "/tmp/tabulo-mariadb-template-" + std::to_string(getuid());
        std::string data = base + "/data";
        std::filesystem::create_directories(base);
        // A flock lasts while any copy of the descriptor is open; close-on-exec keeps the install
        // program from holding one.
        int lock = open((base + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            error = "cannot lock " + base;
            return {};
        }
        if (!std::filesystem::exists(base + "/ready")) {
            std::error_code ec;
            // Clears whatever an interrupted attempt left.
            std::filesystem::remove_all(data, ec);
            std::vector<std::string> argv = {"/usr/bin/mariadb-install-db",
                                             "--no-defaults",
                                             "--datadir=" + data,
                                             "--user=root",
                                             "--auth-root-authentication-method=normal",
                                             "--skip-test-db"};
            for (const std::string& o : ServerOptions()) {
                argv.push_back(o);
            }
            Finished f = Run(argv);
            if (f.status != 0) {
                error = "mariadb-install-db failed: " + f.err + f.out;
                close(lock);
                return {};
            }
            // Written last and only after success, so a failed install is tried again by the next
            // caller.
            int ready = open((base + "/ready").c_str(), O_CREAT | O_WRONLY, 0600);
            close(ready);
        }
        // Closing the descriptor releases the lock.
        close(lock);
        return data;
    }

    // Starts mariadbd and pings it about every 100 ms for up to 30 seconds. After a timeout the
    // child is still held in server_, so Stop or the destructor ends it.
    bool Launch(std::string& error) {
        // The socket, pid file and log sit in this server's own folder, so servers running side by
        // side do not collide.
        std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                         "--no-defaults",
                                         "--datadir=" + dir_ + "/data",
                                         "--socket=" + dir_ + "/mysqld.sock",
                                         "--port=" + std::to_string(port_),
                                         "--bind-address=127.0.0.1",
                                         "--user=root",
                                         "--pid-file=" + dir_ + "/mysqld.pid",
                                         "--log-error=" + dir_ + "/error.log"};
        for (const std::string& o : ServerOptions()) {
            argv.push_back(o);
        }
        server_ = std::make_unique<Child>(argv);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            Finished ping = Run({"/usr/bin/mariadb-admin", "--no-defaults", "-h127.0.0.1",
                                 "-P" + std::to_string(port_), "-uroot", "ping"});
            if (ping.status == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        error = "mariadbd did not answer; see " + dir_ + "/error.log";
        return false;
    }

    // Empty until Start has made the folder, which tells the destructor whether there is anything
    // to remove.
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Child> server_;
};

}  // namespace e2e
