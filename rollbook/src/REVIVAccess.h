// The base of the table classes: composes one statement with escaped values,
// runs it on the store's engine and maps result rows into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

#include "CodePage.h"
#include "vault/EmbeddedDB.h"

namespace rollbook::detail {

// The store's engine: null until the first Init, then kept for the process.
EmbeddedDB*& Engine();

// The terminated text in a fixed-width field, never read past the field.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

template <std::size_t N>
bool IsEmpty(const char (&field)[N]) {
    return field[0] == '\0';
}

inline bool IsEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// Whether the database keeps the day counts of the class statistics (stores
// made before them count entries instead). Looked up by LookUpDayCounts, which
// Init calls once it is connected.
bool DayCountsKept();
void LookUpDayCounts();

// Session settings of the store's connection that make small statements
// cheaper; Init calls it once it is connected.
void TuneSession();

// Stores made before results and attendance were kept in class and date order
// (their key was the entry's identifier alone) are re-keyed: a class's range
// of entries then lies together. Init calls it once it is connected; a failure
// leaves the old order, with which every query still works.
void ClusterDatedEntries();

// Fills a key field with a newly generated identifier (at most 20 characters).
void NewId(char (&key)[21]);

// One fetched row. Texts come out in the process code page.
class Row {
  public:
    Row(char** values, unsigned long* lengths, unsigned columns)
        : values_(values), lengths_(lengths), columns_(columns) {}

    // Column i into a text field of width N: only a present value shorter
    // than N; otherwise the field stays as it is (empty in a fresh record).
    template <std::size_t N>
    void Text(unsigned i, char (&field)[N]) const {
        std::string scratch;
        std::string_view text;
        if (TextOf(i, text, scratch) && text.size() < N) {
            std::memcpy(field, text.data(), text.size());
            field[text.size()] = '\0';
        }
    }
    // Column i's text in the process code page; false for NULL or no column.
    bool TextOf(unsigned i, std::string_view& text, std::string& scratch) const;
    // Column i into a growable text: the whole value (empty for NULL).
    void Text(unsigned i, std::string& field) const;
    // Column i as a decimal integer, read like atoi (0 when absent or when
    // there are no leading digits); values beyond 32 bits are clamped.
    void Int(unsigned i, std::int32_t& field) const;
    void Float(unsigned i, float& field) const;
    // Column i's bytes, by the length the engine reports, unconverted.
    std::string_view Bytes(unsigned i) const;
    bool Present(unsigned i) const { return i < columns_ && values_[i] != nullptr; }

  private:
    char** values_;
    unsigned long* lengths_;
    unsigned columns_;
};

class REVIVAccess {
  public:
    REVIVAccess();
    virtual ~REVIVAccess();
    REVIVAccess(const REVIVAccess&) = delete;
    REVIVAccess& operator=(const REVIVAccess&) = delete;

    // Composing: fixed text, then values. Text values are converted from the
    // process code page to UTF-8, escaped and quoted; byte values are only
    // escaped. A value that cannot be escaped marks the statement as failed;
    // it is then never run.
    REVIVAccess& Sql(std::string_view fixed);
    REVIVAccess& Text(std::string_view value);
    template <std::size_t N>
    REVIVAccess& Text(const char (&field)[N]) {
        return Text(FieldText(field));
    }
    REVIVAccess& Text(const std::string& value) { return Text(std::string_view(value)); }
    REVIVAccess& Text(const char* value) {
        return Text(std::string_view(value == nullptr ? "" : value));
    }
    REVIVAccess& Bytes(const void* data, std::size_t length);  // _binary'...'
    REVIVAccess& Int(std::int64_t value);
    REVIVAccess& Score(float value);  // one digit after the point

    // Runs an insert, update, delete or other change: commits on 200, rolls
    // back otherwise, and returns the engine's code (201 when the statement
    // could not be composed or there is no engine).
    int Write(int kind);
    // Runs the select; rolls back and returns the code when it is not 200.
    int Select();
    // The next row of the select's result.
    bool Fetch(Row& row);
    int RowCount();

    // The single-row read: 202 when no row, else the record reset to zeros
    // and filled by `map`.
    template <typename Record, typename Map>
    int ReadOne(Record& record, Map map) {
        int code = Select();
        if (code != DB_SUCCESS) {
            return code;
        }
        Row row(nullptr, nullptr, 0);
        if (!Fetch(row)) {
            return DB_NO_ROW;
        }
        record = Record{};
        map(row, record);
        return DB_SUCCESS;
    }

    // The count pair: a select of one row, the count for flag 1 first; both
    // counts are set (0 when the row or a value is missing).
    int ReadCountPair(std::int32_t& first, std::int32_t& second);

    // A statistics range is complete: subject, from and to present and not
    // empty, the course present (it may be empty).
    static bool RangeComplete(const char* subject, const char* course, const char* from,
                              const char* to) {
        return !IsEmpty(subject) && course != nullptr && !IsEmpty(from) && !IsEmpty(to);
    }

    // The list read: the list is replaced by one record per row.
    template <typename Record, typename Map>
    int ReadList(std::list<Record>& list, Map map) {
        int code = Select();
        if (code != DB_SUCCESS) {
            return code;
        }
        list.clear();
        Row row(nullptr, nullptr, 0);
        while (Fetch(row)) {
            Record record{};
            map(row, record);
            list.push_back(record);
        }
        return DB_SUCCESS;
    }

  protected:
    // `value` as it is, escaped and quoted.
    REVIVAccess& Escaped(std::string_view value);

    EmbeddedDB* db_;
    std::string statement_;  // the statement being composed
    bool failed_ = false;
};

}  // namespace rollbook::detail
