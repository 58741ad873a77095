// The store the benchmarks run on, and a direct connection to the same
// embedded server for the anchors.
#pragma once

#include <string>

#ifndef EMBEDDED_LIBRARY
#define EMBEDDED_LIBRARY
#endif
#include <mysql.h>

#include "rollbook/Rollbook.h"

namespace rollbookbench {

// Created on first use in a temporary folder (removed at exit): the store
// initialised, the current folder moved there.
Rollbook* Store();
// A connection of our own to database REVIV through libmariadbd.
MYSQL* Direct();
// Runs a statement on the direct connection, aborting the run on failure.
void DirectExec(const std::string& statement);
// Escaped and quoted for the direct connection.
std::string DirectQuote(const char* data, unsigned long length);

}  // namespace rollbookbench
