#include "REVIVAccess.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "toolbelt/Toolbelt.h"

namespace rollbook::detail {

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
    dayCountsKept = found == 8;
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
    statement_.append("_binary");
    return Escaped(std::string_view(static_cast<const char*>(data), length));
}

REVIVAccess& REVIVAccess::Int(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    statement_.append(digits, end);
    return *this;
}

REVIVAccess& REVIVAccess::Score(float value) {
    char digits[64];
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
