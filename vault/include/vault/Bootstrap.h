// Setting up a fresh embedded database.
//
// The engines of <vault/EmbeddedDB.h> connect to an existing database. To
// create it, an installation tool starts the process's embedded server on a
// given option file and data folder and runs a setup script on a connection
// without a default database. The server keeps running afterwards, so the same
// process may go on with EmbeddedDB::Init and Connect.
#pragma once

#include <string>

#include "vault/vault_export.h"

namespace vault {

// Starts the embedded server of this process with the option file
// `optionFile` and the data folder `dataFolder` (both best given as absolute
// paths) and runs `script`, any number of statements separated by ';'. A
// server already started in this process is used as it is, whatever folder it
// was started on. False, with `error` saying why, when the server did not
// start or a statement failed (the statements before it stay done).
VAULT_EXPORT bool RunSetupScript(const std::string& optionFile, const std::string& dataFolder,
                                 const std::string& script, std::string& error);

}  // namespace vault
