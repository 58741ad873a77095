// The store the tests of one process share: created on first use in a
// temporary installation folder by the same code as rollbook-initdb, with the
// process's current folder moved there and Rollbook::Init done.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "rollbook/Rollbook.h"
#include "vault/EmbeddedDB.h"

namespace storetest {

// The initialised store (the test fails at once when it cannot be made).
Rollbook* Store();
// The installation folder, ending in '/'.
const std::string& Home();

// A second engine on the same server, for arranging and inspecting rows
// behind the store's back.
EmbeddedDB* Raw();
// Runs a statement on the raw engine; its code.
int Exec(const std::string& statement);
// The first column of the first row, "(null)" for NULL, "(none)" without a
// row, "(failed)" when the select failed.
std::string Scalar(const std::string& select);
// Escaped and quoted for the raw engine.
std::string Quote(const std::string& value);

// Every line of the ERROR log files beside this executable.
std::string ErrorLog();

// The store's last error text.
std::string ErrInfo();

template <std::size_t N>
void Set(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size() < N ? value.size() : N);
}

}  // namespace storetest
