/*
 * Composes one SQL statement by appending fixed text and escaped values to `statement_`, runs it
 * on the engine shared through Engine(), and reads the result row by row. A value that cannot be
 * written sets `failed_`, and Write and Select then return DB_FAILED without running anything.
 * Fetch asks the engine, not this object, for the next row, so rows are to be read before another
 * statement runs. The start-up steps use the same class; LookUpDayCounts leaves its finding in a
 * flag for DayCountsKept.
 */
#include "REVIVAccess.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "toolbelt/Toolbelt.h"

namespace rollbook::detail {

// Returned by reference so that Init can fill the slot. A REVIVAccess copies the pointer when it
// is built, so one made before Init stays without an engine.
EmbeddedDB*& Engine() {
    static EmbeddedDB* engine = nullptr;
    return engine;
}

namespace {
bool dayCountsKept = false;
}  // namespace

bool DayCountsKept() {
    return dayCountsKept;
}

void LookUpDayCounts() {
    // Both tables with their three triggers each.
    REVIVAccess probe;
    probe.Sql(
        "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'REVIV' "
        "AND TABLE_NAME IN ('RESULT_DAYS_BY_CLASS', 'ATTENDANCE_DAYS_BY_CLASS')) + "
        "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'REVIV' AND "
        "TRIGGER_NAME IN ('TEST_RESULTS_COUNT_INSERT', 'TEST_RESULTS_COUNT_DELETE', "
        "'TEST_RESULTS_COUNT_UPDATE', 'ATTENDANCES_COUNT_INSERT', 'ATTENDANCES_COUNT_DELETE', "
        "'ATTENDANCES_COUNT_UPDATE'))");
    Row row(nullptr, nullptr, 0);
    std::int32_t found = 0;
    if (probe.Select() == DB_SUCCESS && probe.Fetch(row)) {
        row.Int(0, found);
    }
    // Two tables and six triggers make 8. With one trigger missing the sum is 7 and the flag is
    // false, as it is when the query fails and `found` keeps its 0.
    dayCountsKept = found == 8;
}

void TuneSession() {
    // Also set in the option file of stores made since; an older store's file
    // lacks it. Planning from the engine's own statistics spares every
    // statement a look into the server's statistics tables.
    REVIVAccess tune;
    tune.Sql("SET SESSION use_stat_tables = NEVER");
    tune.Write(StatementKind::Other);
}

namespace {

// A table of dated entries and the key that keeps them in class and date order.
struct DatedEntries {
    const char* table;
    const char* key;     // the primary key's columns
    const char* unique;  // the entries' own identifier stays unique through this index
    const char* id;
};

constexpr DatedEntries kDatedEntries[] = {
    {"TEST_RESULTS", "class_id, test_date, test_result_id", "uq_results_id", "test_result_id"},
    {"ATTENDANCES", "class_id, attending_date, attending_id", "uq_attendances_id", "attending_id"},
};

std::int32_t ScalarInt(std::string_view select) {
    REVIVAccess probe;
    probe.Sql(select);
    Row row(nullptr, nullptr, 0);
    // Stays -1 when the select fails or gives no value, which callers can tell from a real 0.
    std::int32_t value = -1;
    if (probe.Select() == DB_SUCCESS && probe.Fetch(row)) {
        row.Int(0, value);
    }
    return value;
}

}  // namespace

void ClusterDatedEntries() {
    for (const DatedEntries& entries : kDatedEntries) {
        std::string columns =
            std::string(
                "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                "'REVIV' AND TABLE_NAME = '") +
            entries.table + "' AND INDEX_NAME = 'PRIMARY'";
        // STATISTICS has one row for each column of an index: the old key counts 1, the new
        // three-column key 3, a missing table 0 and a failed probe -1. Just the 1 leads to a
        // rebuild, so a later start leaves a re-keyed table alone.
        if (ScalarInt(columns) != 1) {
            continue;  // already keyed by class and date (or not there at all)
        }
        // The rebuilt table must go to the system tablespace: a data file
        // made now could not be found by the crash recovery of a later start.
        if (ScalarInt("SELECT @@GLOBAL.innodb_file_per_table") != 0) {
            REVIVAccess off;
            off.Sql("SET GLOBAL innodb_file_per_table = OFF");
            if (off.Write(StatementKind::Other) != DB_SUCCESS) {
                return;  // the entries keep their old order; every query still works
            }
        }
        // Both keys change in one statement, so a failure leaves the old primary key in place and
        // the next Init tries again.
        REVIVAccess rekey;
        rekey.Sql("ALTER TABLE ")
            .Sql(entries.table)
            .Sql(" DROP PRIMARY KEY, ADD PRIMARY KEY (")
            .Sql(entries.key)
            .Sql("), ADD UNIQUE KEY ")
            .Sql(entries.unique)
            .Sql(" (")
            .Sql(entries.id)
            .Sql(")");
        rekey.Write(StatementKind::Other);
    }
}

void NewId(char (&key)[21]) {
    char id[21] = {};
    GetGUID(id);
    id[20] = '\0';
    std::memcpy(key, id, sizeof id);
}

bool Row::TextOf(unsigned i, std::string_view& text, std::string& scratch) const {
    if (!Present(i)) {
        return false;
    }
    text = FromDatabase(std::string_view(values_[i], lengths_[i]), scratch);
    return true;
}

void Row::Text(unsigned i, std::string& field) const {
    std::string scratch;
    std::string_view text;
    if (TextOf(i, text, scratch)) {
        field.assign(text);
    }
}

// An absent column leaves `field` untouched, while a present value without leading digits stores
// 0: "12a" gives 12, "a12" gives 0.
void Row::Int(unsigned i, std::int32_t& field) const {
    if (!Present(i)) {
        return;
    }
    const char* p = values_[i];
    const char* end = p + lengths_[i];
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    std::int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The cap is 2147483648, one above the 32-bit maximum, so that -2147483648 survives the
        // negation; the positive case is cut to 2147483647 afterwards. Capping at each digit also
        // keeps a long run of digits from overflowing 64 bits.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            value = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
        }
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        value = std::numeric_limits<std::int32_t>::max();
    }
    field = static_cast<std::int32_t>(value);
}

void Row::Float(unsigned i, float& field) const {
    if (!Present(i)) {
        return;
    }
    // Copied because strtof needs a terminated text and the column is known by its length.
    std::string text(values_[i], lengths_[i]);
    field = std::strtof(text.c_str(), nullptr);
}

std::string_view Row::Bytes(unsigned i) const {
    if (!Present(i)) {
        return {};
    }
    return std::string_view(values_[i], lengths_[i]);
}

REVIVAccess::REVIVAccess() : db_(Engine()) {
    statement_.reserve(1024);
}

REVIVAccess::~REVIVAccess() = default;

REVIVAccess& REVIVAccess::Sql(std::string_view fixed) {
    statement_.append(fixed);
    return *this;
}

REVIVAccess& REVIVAccess::Text(std::string_view value) {
    std::string scratch;
    return Escaped(ToDatabase(value, scratch));
}

// Once set, `failed_` is not cleared again, so a statement with a missing value cannot run later
// by mistake.
REVIVAccess& REVIVAccess::Escaped(std::string_view value) {
    const char* escaped =
        db_ == nullptr ? nullptr : db_->ConvertBinaryToString(value.data(), value.size());
    if (escaped == nullptr) {
        failed_ = true;
        return *this;
    }
    statement_.push_back('\'');
    statement_.append(escaped);
    statement_.push_back('\'');
    return *this;
}

REVIVAccess& REVIVAccess::Bytes(const void* data, std::size_t length) {
    // This introducer makes the server take the literal as raw bytes instead of text in the
    // connection's character set.
    statement_.append("_binary");
    return Escaped(std::string_view(static_cast<const char*>(data), length));
}

REVIVAccess& REVIVAccess::Int(std::int64_t value) {
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
    // of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    statement_.append(digits, end);
    return *this;
}

REVIVAccess& REVIVAccess::Score(float value) {
    char digits[64];
    // 87.26 is written as 87.3. The number goes in unquoted, as digits need no escaping.
    int n = std::snprintf(digits, sizeof digits, "%.1f", static_cast<double>(value));
    if (n <= 0 || n >= static_cast<int>(sizeof digits)) {
        failed_ = true;
        return *this;
    }
    statement_.append(digits, static_cast<std::size_t>(n));
    return *this;
}

int REVIVAccess::Write(int kind) {
    if (db_ == nullptr || failed_) {
        return DB_FAILED;
    }
    int code = db_->Execute(statement_.c_str(), kind);
    if (code == DB_SUCCESS) {
        if (!db_->Commit()) {
            db_->Rollback();
        }
        return DB_SUCCESS;
    }
    db_->Rollback();
    return code;
}

// Nothing is committed after a select; the rows stay with the engine for Fetch.
int REVIVAccess::Select() {
    if (db_ == nullptr || failed_) {
        return DB_FAILED;
    }
    int code = db_->Execute(statement_.c_str(), StatementKind::Select);
    if (code != DB_SUCCESS) {
        db_->Rollback();
    }
    return code;
}

bool REVIVAccess::Fetch(Row& row) {
    char** values = nullptr;
    unsigned long* lengths = nullptr;
    unsigned columns = 0;
    if (db_ == nullptr || !db_->FetchRow(values, lengths, columns)) {
        return false;
    }
    row = Row(values, lengths, columns);
    return true;
}

int REVIVAccess::ReadCountPair(std::int32_t& first, std::int32_t& second) {
    int code = Select();
    if (code != DB_SUCCESS) {
        return code;
    }
    // Set after the select has succeeded, so a failed read leaves the caller's counts as they
    // were.
    first = 0;
    second = 0;
    Row row(nullptr, nullptr, 0);
    if (Fetch(row)) {
        row.Int(0, first);
        row.Int(1, second);
    }
    return DB_SUCCESS;
}

int REVIVAccess::RowCount() {
    return db_ == nullptr ? 0 : db_->GetRowCount();
}

}  // namespace rollbook::detail
