/*
 * Copies the classroom store out to CSV files or a single backup file and loads a backup back, all
 * through the shared engine that `Engine()` returns. The table list in `StoreTables` drives
 * everything: its table and column order decides the SELECT text, the layout of a backup and the
 * order in which a restore fills tables. Export and backup both pull rows through `ReadRows` and
 * differ only in how they encode a value. A restore parses and checks the whole file before its
 * first statement, then empties and refills the tables in one transaction. A separate query lists
 * the tests that have results for a class.
 */
#include "rollbook/StoreTools.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "REVIVAccess.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/output.h"

namespace rollbook {

namespace {

using detail::Engine;

// ParseBackup compares the whole first line with this text, so changing it makes every backup
// written before the change unreadable.
constexpr std::string_view kBackupMagic = "tabulo rollbook backup 1";

// The engine's error text, for messages.
std::string EngineError() {
    // Starts as null so that a call which sets nothing ends in the fallback text, as an empty
    // message does.
    char* text = nullptr;
    Engine()->GetErrorText(text);
    return text != nullptr && *text != '\0' ? text : "unknown error";
}

// Has to pass before the other helpers run, because they use the result of `Engine()` without
// testing it. `error` is touched only on failure.
bool Ready(std::string& error) {
    if (Engine() == nullptr) {
        error = "the store is not open (Init first)";
        return false;
    }
    return true;
}

// "`a`, `b`, ..."
std::string ColumnList(const StoreTable& table) {
    // For COURSES this gives "`course_id`, `course_name`". The separator goes in front of each
    // name but the first, so nothing has to be trimmed at the end.
    std::string list;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        list += i == 0 ? "`" : ", `";
        list += table.columns[i];
        list += "`";
    }
    return list;
}

// Names the columns instead of using `*`, so that value i of a fetched row belongs to
// `table.columns[i]`; the row callbacks of export and backup index by that. There is no ORDER BY,
// so rows come in whatever order the engine gives them.
std::string SelectAll(const StoreTable& table) {
    return "SELECT " + ColumnList(table) + " FROM `" + table.name + "`";
}

// Writes `content` where `path` points (platform/output.h): a regular file
// (or a new one) is replaced atomically, through a symbolic link when the
// path is one; a FIFO or a device is written through.
bool WriteOut(const std::string& path, std::string_view content, std::string& error) {
    if (!platform::WriteOutput(path, content)) {
        // `errno` still holds the reason for the failed write here, so no other call that might
        // change it may come before this line.
        error = errno == EISDIR ? path + " is a folder"
                                : "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Quotes a value only if it holds a comma, a quote, or a carriage return or line feed, and doubles
// each quote inside. For example, say "hi" becomes "say ""hi""", while plain text and an empty
// value are added as they are.
void CsvField(std::string& out, std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

// Two upper-case digits for each byte, high half first: the byte 63 gives 63 >> 4 = 3 and 63 & 15
// = 15, so "3F". Looping with `unsigned char` matters, since a signed byte above 127 would be
// negative and index outside the digits.
void Hex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
}

// A backup value: \N for NULL; backslash, tab, line ends and zero bytes escaped.
void BackupField(std::string& out, const char* value, unsigned long length) {
    // NULL is told by the pointer, not the length. An empty string has a pointer and length 0, so
    // it writes nothing and is read back as empty rather than NULL.
    if (value == nullptr) {
        out += "\\N";
        return;
    }
    // Runs to `length` rather than to a terminator, so that zero bytes inside a binary value are
    // kept.
    for (unsigned long i = 0; i < length; ++i) {
        switch (value[i]) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += value[i];
        }
    }
}

// Reads a backup value back; false for an escape that BackupField never writes.
bool ParseBackupField(std::string_view text, std::optional<std::string>& value) {
    // Compares the whole field, before any unescaping. A stored text of backslash and N cannot be
    // mistaken for NULL, because BackupField doubles its backslash and the field then has three
    // characters.
    if (text == "\\N") {
        value.reset();
        return true;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Moves on to the letter of the escape. A single backslash at the very end has no letter,
        // so the field is refused.
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            default:
                return false;
        }
    }
    // Assigned only once the whole field has been read, so a refused field leaves `value` as it
    // was.
    value = std::move(out);
    return true;
}

// The parts are views into the caller's text, which has to outlive them. Empty parts are kept: n
// separators give n + 1 parts, so "a,,b" gives "a", "" and "b", and an empty line gives one empty
// part. That is why ParseBackup may read `fields[0]` without a check.
std::vector<std::string_view> Split(std::string_view line, char by) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = line.find(by, start);
        // A count of `npos` means "up to the end", which is what the last part needs.
        parts.push_back(line.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Reads every row of `table`, calling `row` with the engine's values.
template <typename OnRow>
bool ReadRows(const StoreTable& table, std::string& error, OnRow onRow) {
    const std::string sql = SelectAll(table);
    if (Engine()->Execute(sql.c_str(), StatementKind::Select) != DB_SUCCESS) {
        // The error text is fetched before the rollback, since that is another engine call and
        // could replace it.
        error = std::string("reading ") + table.name + " failed: " + EngineError();
        Engine()->Rollback();
        return false;
    }
    char** values = nullptr;
    unsigned long* lengths = nullptr;
    unsigned int columns = 0;
    while (Engine()->FetchRow(values, lengths, columns)) {
        // The callbacks index `values` and `lengths` up to `table.columns.size()`, so a row of
        // another width must not reach them.
        if (columns != table.columns.size()) {
            error = std::string("reading ") + table.name + ": unexpected number of columns";
            Engine()->FreeResult();
            return false;
        }
        // The pointers are the engine's and are handed on without a copy; both callbacks turn the
        // values into text of their own before the next fetch.
        onRow(values, lengths);
    }
    Engine()->FreeResult();
    return true;
}

// Derives from `REVIVAccess` to use its statement building and list reading for one query that
// joins no table class.
class ClassTests : public detail::REVIVAccess {
  public:
    int Get(const char* classId, std::list<st_Test>& tests) {
        if (detail::IsEmpty(classId)) {
            return DB_MISSING_ARGUMENT;
        }
        // Selects the tests with at least one result recorded for the class; the `class_id` column
        // of TESTS itself plays no part. With IN, a test answered by thirty students is still
        // listed once, where a join would list it thirty times.
        Sql("SELECT test_id, used_times, content, option_count, option_type, test_type, "
            "model_answer, limit_time, score, interaction_id, course_name FROM TESTS WHERE "
            "test_id IN (SELECT test_id FROM TEST_RESULTS WHERE class_id = ")
            .Text(classId)
            .Sql(")");
        // The numbers are positions in the select list above, so a column added or moved there has
        // to be moved here too.
        return ReadList(tests, [](const detail::Row& row, st_Test& t) {
            row.Text(0, t.test_id);
            row.Int(1, t.used_times);
            row.Text(2, t.content);
            row.Int(3, t.option_count);
            row.Int(4, t.option_type);
            row.Int(5, t.test_type);
            row.Text(6, t.model_answer);
            row.Text(7, t.limit_time);
            row.Float(8, t.score);
            row.Int(9, t.interaction_id);
            row.Text(10, t.course_name);
        });
    }
};

}  // namespace

// Both orders in this list are part of the backup format: ParseBackup accepts only these tables,
// in this order, with exactly these columns, so an edit here makes it refuse older backups.
// RestoreStore inserts from first to last and deletes from last to first, so a table that depends
// on another belongs after it. The list is built on the first call and then stays in place, which
// lets TableRows point into it.
const std::vector<StoreTable>& StoreTables() {
    static const std::vector<StoreTable> tables = {
        {"CLASSES", {"class_id", "class_name", "grade_id", "enrollment_date"}},
        {"COURSES", {"course_id", "course_name"}},
        {"TEACHERS", {"teacher_id", "teacher_name", "sex", "photo_url", "remark"}},
        {"CLASS_COURSE_TEACHERS", {"class_id", "course_id", "teacher_id"}},
        {"STUDENTS",
         {"student_id", "student_number", "student_name", "sex", "class_id", "group_id",
          "contactor", "contactor_mobile", "device_id", "id_number", "photo_url", "row_num",
          "col_num", "remark"}},
        {"USERS", {"user_id", "user_name", "passwd"}},
        {"CURRENT_CLASS_SET", {"class_id", "slot"}},
        {"LEVELS", {"level_id", "level_name", "lower_bound", "upper_bound"}},
        {"TESTS",
         {"test_id", "used_times", "content", "option_count", "option_type", "test_type",
          "model_answer", "limit_time", "score", "interaction_id", "course_name", "class_id"}},
        {"exercises",
         {"exercise_id", "exercise_type", "used_times", "test_count", "limit_time", "exercise_name",
          "course_id", "class_id", "test_id"}},
        {"PAPER_TEST_ANSWER_SCORE",
         {"id", "test_name", "score_type", "time", "question_number", "total_score",
          "answer_score"}},
        {"TEST_RESULTS",
         {"test_result_id", "test_id", "class_id", "course_id", "student_id", "student_answer",
          "using_time", "test_date", "score", "result"}},
        {"ATTENDANCES",
         {"attending_id", "student_id", "class_id", "course_id", "attending_date", "attending_time",
          "status"}},
    };
    return tables;
}

int GetClassTests(const char* classId, std::list<st_Test>& tests) {
    // Turns every exception into a result code, so callers have only the return value to check.
    try {
        return ClassTests().Get(classId, tests);
    } catch (...) {
        return DB_FAILED;
    }
}

// `rows` gets one count per table, in the order of StoreTables, added once that table's file is
// written. After a failure it holds the counts of the files already written, and those files stay
// in the folder. Unlike BackupStore, this opens no snapshot around the tables.
bool ExportStore(const std::string& folder, std::vector<long long>& rows, std::string& error) {
    try {
        rows.clear();
        if (!Ready(error)) {
            return false;
        }
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // The second test covers a path that raised no error and still is not a folder; the
        // message then has no system text to add.
        if (ec || !std::filesystem::is_directory(folder)) {
            error = "cannot make the folder " + folder + (ec ? ": " + ec.message() : "");
            return false;
        }
        for (const StoreTable& table : StoreTables()) {
            std::string csv;
            for (size_t i = 0; i < table.columns.size(); ++i) {
                csv += i == 0 ? "" : ",";
                csv += table.columns[i];
            }
            csv += '\n';
            long long n = 0;
            // The last column of this table is written as hex digits and not as text; the callback
            // finds it by position, so it has to stay last in StoreTables.
            const bool bytes = std::string_view(table.name) == "PAPER_TEST_ANSWER_SCORE";
            if (!ReadRows(table, error, [&](char** values, unsigned long* lengths) {
                    for (size_t i = 0; i < table.columns.size(); ++i) {
                        csv += i == 0 ? "" : ",";
                        // The comma is already out, so a NULL leaves an empty field and later
                        // columns keep their place. An empty string looks the same in the CSV;
                        // only the backup format tells the two apart.
                        if (values[i] == nullptr) {
                            continue;
                        }
                        std::string_view value(values[i], lengths[i]);
                        if (bytes && i + 1 == table.columns.size()) {
                            Hex(csv, value);
                        } else {
                            CsvField(csv, value);
                        }
                    }
                    csv += '\n';
                    ++n;
                })) {
                return false;
            }
            if (!WriteOut(folder + "/" + table.name + ".csv", csv, error)) {
                return false;
            }
            rows.push_back(n);
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string("export failed: ") + e.what();
        return false;
    }
}

bool BackupStore(const std::string& file, long long& rows, std::string& error) {
    try {
        // The callback below counts on from this value and the total goes into the end line, so it
        // has to start at zero.
        rows = 0;
        if (!Ready(error)) {
            return false;
        }
        // Every table read in one snapshot: a change made meanwhile by this
        // process's other engines is either in all of the backup or in none.
        if (Engine()->Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY",
                              StatementKind::Other) != DB_SUCCESS) {
            error = "cannot start a snapshot: " + EngineError();
            return false;
        }
        // The whole backup is gathered in memory and written only after every table was read, so a
        // failed read leaves an existing file at `file` alone.
        std::string out(kBackupMagic);
        out += '\n';
        bool ok = true;
        for (const StoreTable& table : StoreTables()) {
            // A table line holds the word, the name and the columns, parted by tabs, such as
            // "table", "COURSES", "course_id", "course_name". ParseBackup checks each of them.
            out += "table\t";
            out += table.name;
            for (const char* column : table.columns) {
                out += '\t';
                out += column;
            }
            out += '\n';
            ok = ReadRows(table, error, [&](char** values, unsigned long* lengths) {
                out += "row";
                for (size_t i = 0; i < table.columns.size(); ++i) {
                    out += '\t';
                    // Escaping takes tabs and line ends out of the values, so those left in the
                    // file are separators and it can be split without regard to quoting.
                    BackupField(out, values[i], lengths[i]);
                }
                out += '\n';
                ++rows;
            });
            if (!ok) {
                break;
            }
        }
        // Ends the snapshot whether or not the reads worked, and before the file is written, so a
        // slow disk does not hold the transaction open.
        Engine()->Commit();
        if (!ok) {
            return false;
        }
        // The end line carries the total of rows over all tables. On reading, a missing line shows
        // a file cut short and a different total shows lost or added rows.
        out += "end\t" + std::to_string(rows) + "\n";
        return WriteOut(file, out, error);
    } catch (const std::exception& e) {
        error = std::string("backup failed: ") + e.what();
        return false;
    }
}

namespace {

// The parsed rows of one table, in file order. `table` points into the static list of StoreTables,
// and an unset value stands for NULL.
struct TableRows {
    const StoreTable* table;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// Parses a whole backup; false with `error` saying where it is not one.
bool ParseBackup(const std::string& file, const std::string& text, std::vector<TableRows>& out,
                 long long& rows, std::string& error) {
    // `out.size()` serves as the parser's state: it counts the tables seen so far and so is also
    // the index of the only table that may come next.
    const std::vector<StoreTable>& tables = StoreTables();
    std::vector<std::string_view> lines = Split(text, '\n');
    if (lines.empty() || lines[0] != kBackupMagic) {
        error = file + " is not a backup of the classroom store (its first line is not \"" +
                std::string(kBackupMagic) + "\")";
        return false;
    }
    bool ended = false;
    rows = 0;
    for (size_t n = 1; n < lines.size(); ++n) {
        std::string_view line = lines[n];
        auto bad = [&](const std::string& why) {
            error = file + " line " + std::to_string(n + 1) + ": " + why;
            return false;
        };
        if (line.empty() && n + 1 == lines.size()) {
            break;  // the newline that ends the last line
        }
        if (ended) {
            return bad("text after the end of the backup");
        }
        std::vector<std::string_view> fields = Split(line, '\t');
        if (fields[0] == "table") {
            // The size tests come first because the name test indexes both lists. After CLASSES
            // and COURSES, `out.size()` is 2 and only TEACHERS is accepted; a repeated or skipped
            // table fails here.
            if (fields.size() < 2 || out.size() >= tables.size() ||
                fields[1] != tables[out.size()].name) {
                return bad("not the next table of the store");
            }
            const StoreTable& table = tables[out.size()];
            // Two more than the columns, for the word "table" and the name: COURSES has 2 columns
            // and needs 4 fields.
            if (fields.size() != table.columns.size() + 2) {
                return bad(std::string("the columns of ") + table.name +
                           " differ from the store's");
            }
            for (size_t i = 0; i < table.columns.size(); ++i) {
                if (fields[i + 2] != table.columns[i]) {
                    return bad(std::string("the columns of ") + table.name +
                               " differ from the store's");
                }
            }
            out.push_back({&table, {}});
        } else if (fields[0] == "row") {
            // One more than the columns, for the word "row". Testing `out.empty()` first keeps
            // `out.back()` from being used before any table line.
            if (out.empty() || fields.size() != out.back().table->columns.size() + 1) {
                return bad("a row outside a table or with another number of values");
            }
            std::vector<std::optional<std::string>> values(fields.size() - 1);
            for (size_t i = 1; i < fields.size(); ++i) {
                if (!ParseBackupField(fields[i], values[i - 1])) {
                    return bad("a value with an unknown escape");
                }
            }
            out.back().rows.push_back(std::move(values));
            ++rows;
        } else if (fields[0] == "end") {
            // Compared as text, so only the exact form that BackupStore writes passes: for 42 rows
            // "42" does, "042" does not.
            if (fields.size() != 2 || fields[1] != std::to_string(rows)) {
                return bad("the row count does not match the rows: the file is damaged");
            }
            // Tables are accepted only in list order and without repeats, so an equal count means
            // that every one is present.
            if (out.size() != tables.size()) {
                return bad("tables are missing");
            }
            ended = true;
        } else {
            return bad("not a line of a backup");
        }
    }
    if (!ended) {
        error = file + " is cut short (no end line): not a complete backup";
        return false;
    }
    return true;
}

// Appends `value` as a quoted, escaped literal (or NULL).
bool Literal(std::string& sql, const std::optional<std::string>& value, std::string& error) {
    if (!value) {
        sql += "NULL";
        return true;
    }
    // The size is passed along with the data because a value may hold zero bytes, which would end
    // a plain C string early.
    const char* escaped = Engine()->ConvertBinaryToString(value->data(), value->size());
    if (escaped == nullptr) {
        error = "cannot escape a value: " + EngineError();
        return false;
    }
    sql += '\'';
    sql += escaped;
    sql += '\'';
    return true;
}

// Leaves the bare engine text in `error`; RestoreStore puts the file name and the stage in front
// of it.
bool Run(const std::string& sql, int kind, std::string& error) {
    if (Engine()->Execute(sql.c_str(), kind) != DB_SUCCESS) {
        error = EngineError();
        return false;
    }
    return true;
}

}  // namespace

bool RestoreStore(const std::string& file, long long& rows, std::string& error) {
    try {
        rows = 0;
        if (!Ready(error)) {
            return false;
        }
        std::optional<std::string> text = platform::ReadWholeFile(file);
        if (!text) {
            error = "cannot read " + file + ": " + std::strerror(errno);
            return false;
        }
        std::vector<TableRows> backup;
        long long count = 0;
        // Done before the transaction starts, so a damaged or foreign file is refused without a
        // single change to the store.
        if (!ParseBackup(file, *text, backup, count, error)) {
            return false;
        }
        // The parsed rows own copies of their values, so the file's text can be released before
        // the statements are built.
        text.reset();
        std::string why;
        bool ok = Run("START TRANSACTION", StatementKind::Other, why);
        // Rows are removed with DELETE, never TRUNCATE (which makes a new data
        // file), so that the day counts' triggers follow every change.
        for (auto it = backup.rbegin(); ok && it != backup.rend(); ++it) {
            // Goes through the tables from last to first, the reverse of the inserts, so rows that
            // refer to an earlier table go before the rows they refer to.
            ok = Run(std::string("DELETE FROM `") + it->table->name + "`", StatementKind::Other,
                     why);
        }
        constexpr size_t kBatch = 1 << 20;  // bytes of values per insert
        for (const TableRows& table : backup) {
            // A full statement reads like INSERT INTO `COURSES` (`course_id`, `course_name`)
            // VALUES ('1', 'Art'), ('2', NULL). Naming the columns ties each value to its column
            // whatever their order in the database.
            const std::string head = "INSERT INTO `" + std::string(table.table->name) + "` (" +
                                     ColumnList(*table.table) + ") VALUES ";
            std::string sql;
            for (size_t r = 0; ok && r < table.rows.size(); ++r) {
                // An empty `sql` means that a new statement begins: on the first row and after
                // each batch that was sent.
                sql += sql.empty() ? head : ", ";
                sql += '(';
                for (size_t i = 0; ok && i < table.rows[r].size(); ++i) {
                    sql += i == 0 ? "" : ", ";
                    ok = Literal(sql, table.rows[r][i], why);
                }
                sql += ')';
                // The size is tested after a whole row is added, so a statement may pass 1,048,576
                // bytes by the rest of that row but never splits one. The second test sends what
                // remains at the last row; a table without rows sends nothing.
                if (ok && (sql.size() >= kBatch || r + 1 == table.rows.size())) {
                    ok = Run(sql, StatementKind::Insert, why);
                    sql.clear();
                }
            }
            if (!ok) {
                break;
            }
        }
        if (!ok) {
            // The deletes and inserts share one transaction, so this one call covers both.
            Engine()->Rollback();
            error = "restoring " + file + " failed, the store is unchanged: " + why;
            return false;
        }
        if (!Run("COMMIT", StatementKind::Other, why)) {
            Engine()->Rollback();
            error = "restoring " + file + " failed at the commit, the store is unchanged: " + why;
            return false;
        }
        // Set only after the commit, so a restore that fails reports 0 rows.
        rows = count;
        return true;
    } catch (const std::exception& e) {
        Engine()->Rollback();
        error = std::string("restore failed: ") + e.what();
        return false;
    }
}

}  // namespace rollbook
