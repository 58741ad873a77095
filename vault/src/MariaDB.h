// MariaDB's embedded server library, included the way a host of the library
// must: with EMBEDDED_LIBRARY defined, so that the client calls keep their
// plain names instead of the server-internal ones.
#pragma once

#ifndef EMBEDDED_LIBRARY
#define EMBEDDED_LIBRARY
#endif
#include <mysql.h>
