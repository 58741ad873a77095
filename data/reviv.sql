-- The classroom store: database REVIV, its thirteen tables and the day counts
-- behind the class statistics.
--
-- rollbook-initdb runs this script once on a fresh data folder. Texts are
-- UTF-8 (utf8mb4) and compare byte for byte (nopad_bin): a key or a name
-- matches only itself, whatever its letter case or trailing blanks. Dates are
-- texts in year-month-day form, so that they read back exactly as written and
-- order chronologically. Identifiers are the store's generated keys.

CREATE DATABASE REVIV CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
USE REVIV;

-- Roster.

CREATE TABLE CLASSES (
    class_id VARCHAR(20) NOT NULL,
    class_name VARCHAR(30) NOT NULL DEFAULT '',
    grade_id INT NOT NULL DEFAULT 0,
    enrollment_date VARCHAR(10) NOT NULL DEFAULT '',
    PRIMARY KEY (class_id)
) ENGINE=InnoDB;

CREATE TABLE COURSES (
    course_id VARCHAR(20) NOT NULL,
    course_name VARCHAR(50) NOT NULL DEFAULT '',
    PRIMARY KEY (course_id)
) ENGINE=InnoDB;

CREATE TABLE TEACHERS (
    teacher_id VARCHAR(20) NOT NULL,
    teacher_name VARCHAR(50) NOT NULL DEFAULT '',
    sex INT NOT NULL DEFAULT 0,
    photo_url MEDIUMTEXT,
    remark MEDIUMTEXT,
    PRIMARY KEY (teacher_id),
    KEY idx_teachers_name (teacher_name)
) ENGINE=InnoDB;

CREATE TABLE CLASS_COURSE_TEACHERS (
    class_id VARCHAR(20) NOT NULL,
    course_id VARCHAR(20) NOT NULL,
    teacher_id VARCHAR(20) NOT NULL DEFAULT '',
    PRIMARY KEY (class_id, course_id),
    KEY idx_cct_teacher (teacher_id)
) ENGINE=InnoDB;

CREATE TABLE STUDENTS (
    student_id VARCHAR(20) NOT NULL,
    student_number VARCHAR(20) NOT NULL DEFAULT '',
    student_name VARCHAR(50) NOT NULL DEFAULT '',
    sex INT NOT NULL DEFAULT 0,
    class_id VARCHAR(20) NOT NULL DEFAULT '',
    group_id VARCHAR(20) NOT NULL DEFAULT '',
    contactor VARCHAR(50) NOT NULL DEFAULT '',
    contactor_mobile VARCHAR(20) NOT NULL DEFAULT '',
    device_id VARCHAR(20) NOT NULL DEFAULT '',
    id_number VARCHAR(30) NOT NULL DEFAULT '',
    photo_url MEDIUMTEXT,
    row_num INT NOT NULL DEFAULT 0,
    col_num INT NOT NULL DEFAULT 0,
    remark MEDIUMTEXT,
    PRIMARY KEY (student_id),
    KEY idx_students_class (class_id)
) ENGINE=InnoDB;

CREATE TABLE USERS (
    user_id VARCHAR(20) NOT NULL,
    user_name VARCHAR(50) NOT NULL DEFAULT '',
    passwd VARCHAR(30) NOT NULL DEFAULT '',
    PRIMARY KEY (user_id),
    KEY idx_users_name (user_name)
) ENGINE=InnoDB;

-- At most one row: the key column `slot` is always 1, so a second insert is
-- refused and the current class is changed with an update.
CREATE TABLE CURRENT_CLASS_SET (
    class_id VARCHAR(20) NOT NULL DEFAULT '',
    slot TINYINT NOT NULL DEFAULT 1 CHECK (slot = 1),
    PRIMARY KEY (slot)
) ENGINE=InnoDB;

CREATE TABLE LEVELS (
    level_id VARCHAR(20) NOT NULL,
    level_name VARCHAR(50) NOT NULL DEFAULT '',
    lower_bound INT NOT NULL DEFAULT 0,
    upper_bound INT NOT NULL DEFAULT 0,
    PRIMARY KEY (level_id)
) ENGINE=InnoDB;

-- Tests, exercises and paper tests.

CREATE TABLE TESTS (
    test_id VARCHAR(20) NOT NULL,
    used_times INT NOT NULL DEFAULT 0,
    content MEDIUMTEXT,
    option_count INT NOT NULL DEFAULT 0,
    option_type INT NOT NULL DEFAULT 0,
    test_type INT NOT NULL DEFAULT 0,
    model_answer VARCHAR(16) NOT NULL DEFAULT '',
    limit_time VARCHAR(8) NOT NULL DEFAULT '',
    score DECIMAL(9,1) NOT NULL DEFAULT 0.0,
    interaction_id INT NOT NULL DEFAULT 0,
    course_name MEDIUMTEXT,
    class_id VARCHAR(20) NULL DEFAULT NULL,
    PRIMARY KEY (test_id)
) ENGINE=InnoDB;

CREATE TABLE exercises (
    exercise_id VARCHAR(20) NOT NULL,
    exercise_type INT NOT NULL DEFAULT 0,
    used_times INT NOT NULL DEFAULT 0,
    test_count INT NOT NULL DEFAULT 0,
    limit_time VARCHAR(8) NOT NULL DEFAULT '',
    exercise_name VARCHAR(50) NOT NULL DEFAULT '',
    course_id VARCHAR(20) NOT NULL DEFAULT '',
    class_id VARCHAR(20) NOT NULL DEFAULT '',
    test_id VARCHAR(20) NULL DEFAULT NULL,
    PRIMARY KEY (exercise_id),
    KEY idx_exercises_test (test_id)
) ENGINE=InnoDB;

-- answer_score: the first question_number answer entries of 29 bytes each.
CREATE TABLE PAPER_TEST_ANSWER_SCORE (
    id VARCHAR(20) NOT NULL,
    test_name VARCHAR(50) NOT NULL DEFAULT '',
    score_type INT NOT NULL DEFAULT 0,
    `time` INT NOT NULL DEFAULT 0,
    question_number INT NOT NULL DEFAULT 0,
    total_score INT NOT NULL DEFAULT 0,
    answer_score VARBINARY(5800) NOT NULL DEFAULT '',
    PRIMARY KEY (id),
    KEY idx_paper_tests_name (test_name)
) ENGINE=InnoDB;

-- Results and attendance. The statistics count entries of one student, one
-- class or one test within a date range, split by the flag, optionally for one
-- course: each index leads with the subject and the date, and carries the
-- flag and the course, so that a count reads the index alone.
-- The entries themselves lie in class and date order (the primary key), so
-- that a class's list over a date range is one sweep over adjacent rows; the
-- entry's own identifier stays unique through an index of its own.

CREATE TABLE TEST_RESULTS (
    test_result_id VARCHAR(20) NOT NULL,
    test_id VARCHAR(20) NOT NULL DEFAULT '',
    class_id VARCHAR(20) NOT NULL DEFAULT '',
    course_id VARCHAR(20) NOT NULL DEFAULT '',
    student_id VARCHAR(20) NOT NULL DEFAULT '',
    student_answer VARCHAR(16) NOT NULL DEFAULT '',
    using_time VARCHAR(8) NOT NULL DEFAULT '',
    test_date VARCHAR(10) NOT NULL DEFAULT '',
    score INT NOT NULL DEFAULT 0,
    result INT NOT NULL DEFAULT 0,
    PRIMARY KEY (class_id, test_date, test_result_id),
    UNIQUE KEY uq_results_id (test_result_id),
    KEY idx_results_student (student_id, test_date, result, course_id),
    KEY idx_results_class (class_id, test_date, result, course_id),
    KEY idx_results_test (test_id, class_id, course_id, test_date, result)
) ENGINE=InnoDB;

CREATE TABLE ATTENDANCES (
    attending_id VARCHAR(20) NOT NULL,
    student_id VARCHAR(20) NOT NULL DEFAULT '',
    class_id VARCHAR(20) NOT NULL DEFAULT '',
    course_id VARCHAR(20) NOT NULL DEFAULT '',
    attending_date VARCHAR(10) NOT NULL DEFAULT '',
    attending_time VARCHAR(10) NOT NULL DEFAULT '',
    status INT NOT NULL DEFAULT 0,
    PRIMARY KEY (class_id, attending_date, attending_id),
    UNIQUE KEY uq_attendances_id (attending_id),
    KEY idx_attendances_student (student_id, attending_date, status, course_id),
    KEY idx_attendances_class (class_id, attending_date, status, course_id)
) ENGINE=InnoDB;

-- Day counts for the class statistics. Triggers keep them in the same
-- statement, and so the same transaction, as the entries they count, whatever
-- inserts, changes or deletes the entries: a class's count pair over a date
-- range reads one row per day, course and flag instead of one per entry.
-- A count that fell to 0 keeps its row.

CREATE TABLE RESULT_DAYS_BY_CLASS (
    class_id VARCHAR(20) NOT NULL,
    test_date VARCHAR(10) NOT NULL,
    course_id VARCHAR(20) NOT NULL,
    result INT NOT NULL,
    entries INT NOT NULL,
    PRIMARY KEY (class_id, test_date, course_id, result)
) ENGINE=InnoDB;

CREATE TRIGGER TEST_RESULTS_COUNT_INSERT AFTER INSERT ON TEST_RESULTS FOR EACH ROW
    INSERT INTO RESULT_DAYS_BY_CLASS
        VALUES (NEW.class_id, NEW.test_date, NEW.course_id, NEW.result, 1)
    ON DUPLICATE KEY UPDATE entries = entries + 1;

CREATE TRIGGER TEST_RESULTS_COUNT_DELETE AFTER DELETE ON TEST_RESULTS FOR EACH ROW
    UPDATE RESULT_DAYS_BY_CLASS SET entries = entries - 1
    WHERE class_id = OLD.class_id AND test_date = OLD.test_date AND course_id = OLD.course_id
        AND result = OLD.result;

CREATE TRIGGER TEST_RESULTS_COUNT_UPDATE AFTER UPDATE ON TEST_RESULTS FOR EACH ROW
BEGIN
    UPDATE RESULT_DAYS_BY_CLASS SET entries = entries - 1
    WHERE class_id = OLD.class_id AND test_date = OLD.test_date AND course_id = OLD.course_id
        AND result = OLD.result;
    INSERT INTO RESULT_DAYS_BY_CLASS
        VALUES (NEW.class_id, NEW.test_date, NEW.course_id, NEW.result, 1)
    ON DUPLICATE KEY UPDATE entries = entries + 1;
END;

CREATE TABLE ATTENDANCE_DAYS_BY_CLASS (
    class_id VARCHAR(20) NOT NULL,
    attending_date VARCHAR(10) NOT NULL,
    course_id VARCHAR(20) NOT NULL,
    status INT NOT NULL,
    entries INT NOT NULL,
    PRIMARY KEY (class_id, attending_date, course_id, status)
) ENGINE=InnoDB;

CREATE TRIGGER ATTENDANCES_COUNT_INSERT AFTER INSERT ON ATTENDANCES FOR EACH ROW
    INSERT INTO ATTENDANCE_DAYS_BY_CLASS
        VALUES (NEW.class_id, NEW.attending_date, NEW.course_id, NEW.status, 1)
    ON DUPLICATE KEY UPDATE entries = entries + 1;

CREATE TRIGGER ATTENDANCES_COUNT_DELETE AFTER DELETE ON ATTENDANCES FOR EACH ROW
    UPDATE ATTENDANCE_DAYS_BY_CLASS SET entries = entries - 1
    WHERE class_id = OLD.class_id AND attending_date = OLD.attending_date
        AND course_id = OLD.course_id AND status = OLD.status;

CREATE TRIGGER ATTENDANCES_COUNT_UPDATE AFTER UPDATE ON ATTENDANCES FOR EACH ROW
BEGIN
    UPDATE ATTENDANCE_DAYS_BY_CLASS SET entries = entries - 1
    WHERE class_id = OLD.class_id AND attending_date = OLD.attending_date
        AND course_id = OLD.course_id AND status = OLD.status;
    INSERT INTO ATTENDANCE_DAYS_BY_CLASS
        VALUES (NEW.class_id, NEW.attending_date, NEW.course_id, NEW.status, 1)
    ON DUPLICATE KEY UPDATE entries = entries + 1;
END
