-- The resource service's accounts (server database).
--
-- Id_P       the user number; the first account gets 187906
-- UserName   at most 20 bytes of the client's code page, stored as UTF-8;
--            compared byte for byte
-- UserPassword  the salted slow hash of the client's 32-character password
--            digest (an older row may still hold the bare digest, replaced at
--            its next login)
-- RegAuth    the pending registration code, "######" once confirmed
-- InfoAuth   the pending code of an e-mail change, "######" when none
-- PhoneNum   the account's e-mail address; compared byte for byte
--
-- The collation keeps trailing spaces significant ('zed ' is not 'zed'), in
-- comparisons and in the unique index. A table made with utf8mb4_bin, whose
-- comparisons ignore them, is brought up to date with
--   ALTER TABLE USERINFO CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
CREATE TABLE IF NOT EXISTS USERINFO (
    Id_P INT NOT NULL PRIMARY KEY,
    UserName VARCHAR(80) NOT NULL,
    UserPassword VARCHAR(255) NOT NULL,
    RegAuth VARCHAR(16) NOT NULL DEFAULT '######',
    InfoAuth VARCHAR(16) NOT NULL DEFAULT '######',
    PhoneNum VARCHAR(200) NOT NULL,
    UNIQUE KEY UserNameIndex (UserName),
    KEY PhoneNumIndex (PhoneNum)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- The state that several resource servers share (one account database,
-- possibly a Galera cluster). Every statement here is idempotent: running
-- the file again on an existing database adds what is missing and changes
-- nothing else, which is the upgrade path of a database made before these
-- tables existed. Times are the database server's clock, in seconds since
-- 1970 (fractions where a rate depends on them), so that servers whose
-- clocks differ agree.

-- Sessions: one per account; a new login replaces the account's earlier one.
-- CookieHash  the BLAKE2b-256 hash of the cookie given at login (the cookie
--             itself is never stored: a copy of this table logs nobody in)
CREATE TABLE IF NOT EXISTS SESSIONS (
    Id_P INT NOT NULL PRIMARY KEY,
    UserName VARCHAR(80) NOT NULL,
    CookieHash BINARY(32) NOT NULL,
    Created DOUBLE NOT NULL,
    KEY CookieIndex (CookieHash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Registrations and changes of e-mail address waiting for their mailed code.
-- Kind       1 a registration (Id_P the number the account will get),
--            2 a change of address (Id_P the account's number)
-- Secret     what the confirmation needs besides the row: the password's
--            slow hash of a registration, empty for a change
-- Expires    after this time the row no longer confirms anything
CREATE TABLE IF NOT EXISTS PENDING_ACCOUNTS (
    Kind TINYINT NOT NULL,
    Id_P INT NOT NULL,
    UserName VARCHAR(80) NOT NULL,
    Secret VARCHAR(255) NOT NULL,
    PhoneNum VARCHAR(200) NOT NULL,
    Code VARCHAR(16) NOT NULL,
    Expires DOUBLE NOT NULL,
    PRIMARY KEY (Kind, Id_P),
    UNIQUE KEY PendingNameIndex (Kind, UserName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- Uploads in progress, one per target (its path under the private root).
-- Owner       the CookieHash of the session that started or resumed it
-- Announced   the size the start announced; Received the bytes stored so far
-- Generation  a new value at every (re)start, so a writer can tell that the
--             upload it fed was taken over
-- LastActive  the last start or chunk
CREATE TABLE IF NOT EXISTS UPLOADS (
    Target VARBINARY(1024) NOT NULL PRIMARY KEY,
    Id_P INT NOT NULL,
    Owner BINARY(32) NOT NULL,
    Announced BIGINT NOT NULL,
    Received BIGINT NOT NULL,
    Generation BIGINT NOT NULL,
    LastActive DOUBLE NOT NULL,
    KEY UploadUserIndex (Id_P)
) ENGINE=InnoDB;

-- One row per account with uploads: every upload start of the account
-- writes it, so that two starts on different database nodes conflict (one is
-- retried and sees the other's reservation) instead of both passing the
-- quota check.
CREATE TABLE IF NOT EXISTS UPLOAD_ACCOUNTS (
    Id_P INT NOT NULL PRIMARY KEY,
    Starts BIGINT NOT NULL
) ENGINE=InnoDB;

-- Failed session checks per client address: a bucket of tokens that refills
-- at a steady rate; a failed check takes one.
CREATE TABLE IF NOT EXISTS CHECK_LIMITS (
    Address VARCHAR(64) NOT NULL PRIMARY KEY,
    Tokens DOUBLE NOT NULL,
    Refilled DOUBLE NOT NULL,
    Logged TINYINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;
