// Whole-store tools for programs and hosts: the tests a class has answered,
// an export of every table as CSV files, and a backup that a restore loads
// back. Each works on the store that Rollbook::Init opened in this process
// (call Init first), runs through the store's engine and throws nothing.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "rollbook/Rollbook.h"
#include "rollbook/rollbook_export.h"

namespace rollbook {

// One table of the store and its columns, in the order the store keeps them.
struct StoreTable {
    const char* name;
    std::vector<const char*> columns;
};

// The thirteen tables of the database "REVIV" (the day counts that the store
// derives from results and attendance are not among them).
ROLLBOOK_EXPORT const std::vector<StoreTable>& StoreTables();

// The tests that have at least one result of the class, in the store's
// order. 200, 203 for a missing class id, or the engine's code.
ROLLBOOK_EXPORT int GetClassTests(const char* classId, std::list<st_Test>& tests);

// Writes one CSV file per table into `folder` (made if missing), named after
// the table (CLASSES.csv, ...): a header row of the column names, then every
// row. Texts are the database's UTF-8; a NULL is an empty field; the paper
// tests' answer tables (bytes) are written in hexadecimal. A file is replaced
// atomically when it is a regular file (or missing) and written through when
// it is something else (a link is followed). `rows` receives the rows written
// per table, in StoreTables() order. False with `error` on any failure.
ROLLBOOK_EXPORT bool ExportStore(const std::string& folder, std::vector<long long>& rows,
                                 std::string& error);

// Writes every row of every table, read in one consistent snapshot, to
// `file` (replaced atomically when it is a regular file). The file is text:
// a first line naming the format, then per table its name and columns and
// its rows, and a last line with the number of rows, so that a cut file is
// recognised. `rows` receives the number of rows written.
ROLLBOOK_EXPORT bool BackupStore(const std::string& file, long long& rows, std::string& error);

// Replaces the whole content of the store with a backup made by BackupStore,
// in one transaction: on any failure nothing has changed. A file that is not
// a complete backup (another file, a cut one, other tables or columns) is
// refused before anything changes. `rows` receives the rows loaded.
ROLLBOOK_EXPORT bool RestoreStore(const std::string& file, long long& rows, std::string& error);

}  // namespace rollbook
