// The dispatcher's log lines: module "ONLINERESOUCE", file "DataReceiver".
#pragma once

#include "chronicle/Chronicle.h"

// Macros, not functions, so that __LINE__ names the line that logs. The arguments after it are a
// printf-style format and its values.
#define PW_LOG_USER(...) LogUser("ONLINERESOUCE", "DataReceiver", __LINE__, __VA_ARGS__)
#define PW_LOG_ERROR(...) LogError("ONLINERESOUCE", "DataReceiver", __LINE__, __VA_ARGS__)
#define PW_LOG_WARN(...) LogWarn("ONLINERESOUCE", "DataReceiver", __LINE__, __VA_ARGS__)
#define PW_LOG_DEBUG(...) LogDebug("ONLINERESOUCE", "DataReceiver", __LINE__, __VA_ARGS__)
