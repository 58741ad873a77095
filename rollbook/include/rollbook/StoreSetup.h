// Setting up the store's installation: what rollbook-initdb does.
#pragma once

#include <string>

#include "rollbook/rollbook_export.h"

namespace rollbook {

// Creates under the installation folder `home` (made if missing):
//   Locale/mysql/mysql.ini   the embedded server's option file
//   Locale/mysql/data/       the data folder, holding the database "REVIV"
//                            with its thirteen tables and their indexes, and
//                            the day counts behind the class statistics
// An existing option file or data folder is refused unless `force` is set,
// which deletes the old data folder first. `extraServerOptions`, lines of
// "name=value", are added to the server's group of the option file (a larger
// buffer pool, say).
//
// This starts the process's embedded server on the new data folder, which
// keeps running: a process that goes on to use the store (Rollbook::Init from
// the folder `home`) uses that server. So a process creates at most one
// store, before anything else has started its server. False, with `error`
// saying why, on any failure.
ROLLBOOK_EXPORT bool CreateStore(const std::string& home, bool force, std::string& error,
                                 const std::string& extraServerOptions = "");

// The option file and the schema script that CreateStore writes and runs.
ROLLBOOK_EXPORT const char* StoreOptionTemplate();
ROLLBOOK_EXPORT const char* StoreSchemaScript();

}  // namespace rollbook
