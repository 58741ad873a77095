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
