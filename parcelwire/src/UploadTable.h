// Uploads in progress: the open data file of each, keyed by its whole target
// path, so two uploads never share an entry. At most kCapacity files stay
// open; starting one more closes the upload left untouched longest (its
// client resumes with a new upload start).
//
// Each upload belongs to the connection that started it: its socket and the
// peer address that socket had. While that connection lives, no other
// connection may start or feed an upload of the same target; once it has
// gone (getpeername no longer names the same peer), another may resume it.
// Guarded by the request lock; the writes of one upload are serialised by
// the upload's own lock, taken without the request lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "parcelwire/parcelwire_export.h"
#include "platform/fd.h"

namespace parcelwire {

// A client connection as the dispatcher sees it.
struct PARCELWIRE_EXPORT ConnectionId {
    unsigned int socket = 0;
    bool known = false;  // false when the socket named no connected peer
    sockaddr_in peer{};

    static ConnectionId Of(unsigned int socket);
    bool SameAs(const ConnectionId& other) const;
    // True while the socket still carries this connection.
    bool Alive() const;
};

struct Upload {
    platform::UniqueFd data;  // the ".dat" file, open for writing
    int32_t user = 0;
    uint64_t announced = 0;             // the size the start announced
    std::atomic<uint64_t> received{0};  // bytes stored so far
    ConnectionId owner;
    std::mutex writing;  // one chunk at a time
};

class PARCELWIRE_EXPORT UploadTable {
  public:
    static constexpr std::size_t kCapacity = 256;

    static UploadTable& Instance();

    // Replaces any entry of `target` with `upload`.
    void Insert(const std::string& target, std::shared_ptr<Upload> upload);
    // The upload of `target`, or null.
    std::shared_ptr<Upload> Find(const std::string& target);
    // Removes the entry of `target` (its file closes with the last user).
    void Remove(const std::string& target);
    // Bytes announced but not yet stored by `user`'s uploads whose
    // connections live, leaving out the upload of `except`.
    uint64_t Reserved(int32_t user, const std::string& except) const;
    void Clear();
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::shared_ptr<Upload> upload;
        std::list<std::string>::iterator age;
    };
    std::map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // most recently used first
};

}  // namespace parcelwire
