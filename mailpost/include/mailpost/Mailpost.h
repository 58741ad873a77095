// Mailpost: the mail sender of the resource service and the peer address of
// a client socket.
#pragma once

#include <netinet/in.h>

#include "mailpost/mailpost_export.h"

// Fills `address` with the IPv4 address and port of the peer connected on
// `socket`. 0 on success; 1 when the socket has no IPv4 peer, and `address`
// is then zeroed (so it reads as 0.0.0.0).
MAILPOST_EXPORT long GetAddrBysock(unsigned int socket, sockaddr_in& address);

// Kinds of mail.
#define MAILPOST_CONFIRMATION_CODE 1  // `text` is a 6-character confirmation code
#define MAILPOST_NEW_PASSWORD 3       // `text` is a new 8-character password

// Sends one mail of `kind` to `address` (narrow text in the process code
// page), in Chinese when `languageId` is 2052 and in English otherwise.
// `extraText` is not used. Returns 0 only when the mail has left (the SMTP
// server accepted it) or has been written whole into the outbox; 1 for an
// unknown kind, an address that is not a plain address, or a failure.
//
// Settings: the INI file named by TABULO_MAIL_CONFIG, else
// Locale/Mailpost.ini under the installation folder, section "Mail":
//   Server    smtp://host:port or smtps://host:port; when empty or absent
//             every mail is written as a complete message file into Outbox
//   Sender    the From address (default resources@localhost)
//   User, Password   SMTP credentials, when the server wants them
//   TLS       "required" (default when User is set), "try" or "none"
//   Outbox    the outbox folder (default Outbox/ under the installation folder)
// Nothing is logged: codes and passwords never leave in anything but the mail.
extern "C" MAILPOST_EXPORT long SendEmail(int kind, char* address, char* text, char* extraText,
                                          int languageId);
