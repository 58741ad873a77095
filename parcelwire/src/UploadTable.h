// Uploads in progress: the open data file of each, keyed by its whole target
// path, so two uploads never share an entry. At most kCapacity files stay
// open; starting one more closes the upload left untouched longest (its
// client resumes with a new upload start).
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>

#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

class PARCELWIRE_EXPORT UploadTable {
  public:
    static constexpr std::size_t kCapacity = 256;

    static UploadTable& Instance();
    ~UploadTable();

    // Closes any entry of `target`, then keeps `fd` under it.
    void Insert(const std::string& target, int fd);
    // The open data file of `target`, or -1.
    int Find(const std::string& target);
    // Closes and removes the entry of `target`.
    void Remove(const std::string& target);
    void Clear();
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        int fd;
        std::list<std::string>::iterator age;
    };
    std::map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // most recently used first
};

}  // namespace parcelwire
