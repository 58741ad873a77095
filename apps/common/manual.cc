// The manual page and the bash completion of a program, made from its option
// table (see options.h); the build runs every program to print them.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace cli {
namespace {

// Turns a program's option table into two texts: a roff manual page and a bash completion script.
// ManPage writes the sections in order and passes the table's text through RoffText, directly or
// by way of Bold, Italic and Paragraphs, so that nothing in it acts as markup. BashCompletion
// gathers the spellings of the options and commands first, then writes a shell function around
// them. Both take the options from AllOptions, and no state is kept between calls. Empty treats a
// null pointer like an empty string, so a field of the table left out either way drops its section
// or counts as empty text.
bool Empty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Splits at "\n", keeping empty lines.
std::vector<std::string> Lines(std::string_view text) {
    // Always gives at least one line: an empty text yields one empty line, and a newline at the
    // end yields a last empty line.
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// The lines joined into one, each stripped of its indentation.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        size_t first = line.find_first_not_of(' ');
        // Lines of nothing but spaces are left out, so they add no double space to the result.
        if (first == std::string::npos) {
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += line.substr(first);
    }
    return out;
}

// One UTF-8 character at `at` (advanced past it); U+FFFD for a bad sequence.
std::uint32_t NextCodePoint(const std::string& s, size_t& at) {
    // Needs at to be inside the string. At least one byte is consumed whatever it holds, so a
    // caller's loop always moves forward.
    unsigned char c = static_cast<unsigned char>(s[at++]);
    // The first byte tells how many bytes follow: one from 0xC2, two from 0xE0, three from 0xF0.
    // Bytes that cannot start a character give -1.
    int more = c < 0xC2 ? -1 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF5 ? 3 : -1;
    if (more < 0) {
        return 0xFFFD;
    }
    // Keeps the payload bits of the first byte. For the bytes C3 A9 the mask is 0x3F >> 1 = 0x1F,
    // which leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = c & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
        if (at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) {
            // The byte that does not fit is not consumed, so the next call reads it as the start
            // of a character.
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[at++]) & 0x3F);
    }
    return cp;
}

// Text set in bold or in italics (font escapes, back to roman after it).
std::string Bold(const std::string& text) {
    // The font escapes are added after RoffText has run, because it would turn their backslashes
    // into printed ones.
    return "\\fB" + RoffText(text) + "\\fR";
}
std::string Italic(const std::string& text) {
    return "\\fI" + RoffText(text) + "\\fR";
}

// The paragraphs of `text` (separated by empty lines): one filled line each,
// or its lines as they are (no-fill) when a later line is indented, as in a
// table.
void Paragraphs(std::string& out, const char* text) {
    std::vector<std::string> lines = Lines(text);
    std::vector<std::string> paragraph;
    auto flush = [&] {
        // Several empty lines in a row, or one at the start, must not produce empty paragraphs.
        if (paragraph.empty()) {
            return;
        }
        bool table = false;
        // Starts at the second line, so indentation of the first line alone does not make a table.
        // "Columns:" followed by "  name   what" does.
        for (size_t i = 1; i < paragraph.size(); ++i) {
            table = table || (!paragraph[i].empty() && paragraph[i][0] == ' ');
        }
        out += ".PP\n";
        if (table) {
            out += ".nf\n";
            for (const std::string& line : paragraph) {
                out += RoffText(line) + "\n";
            }
            out += ".fi\n";
        } else {
            out += RoffText(Joined(paragraph)) + "\n";
        }
        paragraph.clear();
    };
    for (const std::string& line : lines) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            flush();
        } else {
            paragraph.push_back(line);
        }
    }
    // The last paragraph usually has no empty line after it to trigger the flush.
    flush();
}

// The NAME line: the brief, or the summary up to the end of its first
// sentence, its first colon or its first parenthesis, starting in lower case.
std::string Brief(const Program& program) {
    if (!Empty(program.brief)) {
        return program.brief;
    }
    std::string text = Joined(Lines(Empty(program.summary) ? "" : program.summary));
    // Each cut works on what the one before left, so the text ends at the earliest of the three
    // marks. "Shows a camera in an X11 window. Keys, in the window ..." becomes "Shows a camera in
    // an X11 window".
    for (const char* end : {". ", ": ", " ("}) {
        if (size_t at = text.find(end); at != std::string::npos) {
            text.resize(at);
        }
    }
    // A summary of a single sentence has no ". " to cut at, so its full stop is removed here.
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    // "Shows ..." and "A client ..." start in lower case, "CSV ..." does not.
    auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    // The second character decides: a capital or a digit there marks an abbreviation or a name
    // such as "X11", which keeps its capital. Past the end it reads as 0, so a text of one letter
    // works too.
    if (std::isupper(at(0)) && !std::isupper(at(1)) && !std::isdigit(at(1))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// `word` inside single quotes for the shell.
std::string Quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// What completes an option's value, as a line of the completion function.
std::string ValueCompletion(const std::string& arg) {
    auto endsWith = [&](std::string_view tail) {
        return arg.size() >= tail.size() &&
               arg.compare(arg.size() - tail.size(), tail.size(), tail.data(), tail.size()) == 0;
    };
    // Tested before the name endings, so a list of choices is never taken for a kind of file.
    // "fast|slow|auto" offers the words fast, slow and auto.
    if (arg.find('|') != std::string::npos) {
        std::string words = arg;
        std::replace(words.begin(), words.end(), '|', ' ');
        return "_tabulo_reply -W " + Quoted(words);
    }
    // FILE matches as an ending, so LOGFILE completes files too, while PATH has to be the whole
    // word.
    if (endsWith("FILE") || arg == "PATH") {
        return "_tabulo_reply_files -f";
    }
    if (endsWith("DIR")) {
        return "_tabulo_reply_files -d";
    }
    if (arg == "HOST") {
        return "_tabulo_reply -A hostname";
    }
    // The shell's command that does nothing keeps the case branch valid, and the list of replies
    // stays empty.
    return ":";  // a value of its own: nothing to offer
}

}  // namespace

// Escapes plain text so that roff prints it as it stands. Newlines are kept, and each one starts a
// new line for the dot rule.
std::string RoffText(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (size_t at = 0; at < text.size();) {
        char c = text[at];
        // A dot at the start of a line would begin a roff request; the zero-width \& in front
        // makes it ordinary text. A quote there needs no such guard, since it is replaced further
        // down wherever it stands.
        if (lineStart && c == '.') {
            out += "\\&";
        }
        lineStart = c == '\n';
        if (static_cast<unsigned char>(c) >= 0x80) {
            char hex[16];
            // At least four hex digits are written: U+00E9 becomes \[u00E9]. NextCodePoint has
            // already advanced the position, so the loop continues without the step below.
            std::snprintf(hex, sizeof hex, "\\[u%04X]",
                          static_cast<unsigned>(NextCodePoint(text, at)));
            out += hex;
            continue;
        }
        ++at;
        switch (c) {
            case '\\':
                out += "\\e";
                break;
            case '-':
                // A bare hyphen may be set as a typographic one; the escaped form prints the minus
                // sign that is typed in options.
                out += "\\-";
                break;
            case '\'':
                out += "\\(aq";
                break;
            case '`':
                out += "\\(ga";
                break;
            case '\t':
                out += ' ';
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Builds the whole page as one string. Sections whose field in the table is empty are left out,
// except OPTIONS, which is always written.
std::string ManPage(const Program& program) {
    std::string title;
    for (const char* p = program.name; *p != '\0'; ++p) {
        title += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    std::string out;
    out += ".\\\" The manual page of " + RoffText(program.name) +
           ", made from its option table by the build; change the table, not this file.\n";
    out += ".TH \"" + RoffText(title) + "\" 1 \"\" \"tabulo " + RoffText(Version()) +
           "\" \"User Commands\"\n";
    // Ragged right and no hyphenation, as the help text reads.
    out += ".ad l\n.nh\n";
    out += ".SH NAME\n" + RoffText(program.name) + " \\- " + RoffText(Brief(program)) + "\n";
    out += ".SH SYNOPSIS\n" + Bold(program.name) + "\n";
    if (!Empty(program.usage)) {
        out += RoffText(program.usage) + "\n";
    }
    if (!Empty(program.summary)) {
        out += ".SH DESCRIPTION\n";
        Paragraphs(out, program.summary);
    }
    out += ".SH OPTIONS\n";
    for (const Option* o : AllOptions(program)) {
        // The line after .TP is the tag and the text after that is its description, so the names
        // and the argument must stay on one line until the newline before the help.
        out += ".TP\n";
        if (o->short_name != 0) {
            out += Bold(std::string("-") + o->short_name) + ", ";
        }
        out += Bold(std::string("--") + o->name);
        if (o->arg != nullptr) {
            out += " " + Italic(o->arg);
        }
        out += "\n" + RoffText(Empty(o->help) ? "" : o->help) + "\n";
    }
    if (!program.commands.empty()) {
        out += ".SH COMMANDS\n";
        for (const Command& c : program.commands) {
            out += ".TP\n" + Bold(c.name);
            if (!Empty(c.args)) {
                out += " " + Italic(c.args);
            }
            // Joined into one line, so a line break in the help neither splits the entry nor puts
            // a dot at the start of a line.
            out += "\n" + RoffText(Joined(Lines(Empty(c.help) ? "" : c.help))) + "\n";
        }
    }
    if (!Empty(program.details)) {
        out += ".SH NOTES\n";
        Paragraphs(out, program.details);
    }
    if (!Empty(program.see_also)) {
        out += ".SH SEE ALSO\n" + RoffText(program.see_also) + "\n";
    }
    return out;
}

std::string BashCompletion(const Program& program) {
    std::string function = "_tabulo_";
    for (const char* p = program.name; *p != '\0'; ++p) {
        // Characters that are not letters or digits become underscores: camera-viewer gets the
        // function _tabulo_camera_viewer.
        function += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    std::vector<const Option*> all = AllOptions(program);
    std::string longs, valued, cases, commands;
    for (const Option* o : all) {
        std::string forms = std::string("--") + o->name;
        // Taken before the short form is added, so the words offered after a dash are the long
        // names. The case patterns below use both forms, as in "--output|-o".
        longs += (longs.empty() ? "" : " ") + forms;
        if (o->short_name != 0) {
            forms += std::string("|-") + o->short_name;
        }
        if (o->arg != nullptr) {
            valued += (valued.empty() ? "" : "|") + forms;
            // One branch of the case on the previous word. It returns at once, so nothing else is
            // offered where a value is due.
            cases += "        " + forms + ") " + ValueCompletion(o->arg) + "; return ;;\n";
        }
    }
    for (const Command& c : program.commands) {
        commands += (commands.empty() ? "" : " ") + std::string(c.name);
    }

    std::string out;
    out += "# bash completion of " + std::string(program.name) +
           ", made from its option table by the build; change the table, not this file.\n";
    out += "# Helpers shared by the completions of the tabulo programs: the words of\n";
    out += "# compgen ARGS that complete $_tabulo_cur, each after $_tabulo_prefix.\n";
    // Each program's script defines the same helpers again, so their text must not depend on the
    // program.
    out += "_tabulo_reply() {\n";
    out += "    mapfile -t COMPREPLY < <(compgen \"$@\" -- \"$_tabulo_cur\")\n";
    out += "    if [[ -n $_tabulo_prefix ]] && ((${#COMPREPLY[@]})); then\n";
    out += "        COMPREPLY=(\"${COMPREPLY[@]/#/$_tabulo_prefix}\")\n";
    out += "    fi\n";
    out += "}\n";
    out += "_tabulo_reply_files() {\n";
    out += "    compopt -o filenames 2>/dev/null\n";
    out += "    _tabulo_reply \"$@\"\n";
    out += "}\n\n";
    out += function + "() {\n";
    // Bash lets called functions see the caller's local variables, which is how the helpers get
    // the current word and the prefix.
    out += "    local _tabulo_cur=${COMP_WORDS[COMP_CWORD]} _tabulo_prefix= prev=\n";
    out += "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
    out += "    COMPREPLY=()\n";
    out += "    # A value after \"=\", whether or not the shell split the word there\n";
    out += "    # (unsplit, what is offered keeps the \"--name=\" in front).\n";
    // Three ways to find the option before "=". Unsplit, "--output=ph" is taken apart here. Split
    // with the cursor right after the sign, the current word is "=" and is emptied. Split with a
    // value begun, the previous word is "=", so the option is two words back.
    out += "    if [[ $_tabulo_cur == --*=* ]]; then\n";
    out += "        prev=${_tabulo_cur%%=*} _tabulo_prefix=${_tabulo_cur%%=*}=\n";
    out += "        _tabulo_cur=${_tabulo_cur#*=}\n";
    out += "    elif [[ $_tabulo_cur == = && $prev == --* ]]; then\n";
    out += "        _tabulo_cur=\n";
    out += "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n";
    out += "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n";
    out += "    fi\n";
    // Comes before the test for a dash, so the value of an option is completed as a value even if
    // it starts with one.
    out += "    case $prev in\n" + cases + "    esac\n";
    out += "    if [[ $_tabulo_cur == -* ]]; then\n";
    out += "        _tabulo_reply -W " + Quoted(longs) + "\n";
    out += "        return\n";
    out += "    fi\n";
    if (!commands.empty()) {
        // The first word that is neither an option nor an option's value
        // names the command.
        out += "    local i\n";
        out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
        out += "        case ${COMP_WORDS[i]} in\n";
        // Without options that take a value there is no pattern to write, and an empty one would
        // be a syntax error in the shell.
        if (!valued.empty()) {
            out += "            " + valued + ")\n";
            // Skips the value along with the option. For "--mode = fast" split into three words,
            // this step reaches "=", the next one "fast", and the loop's own step goes past it.
            out += "                [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))\n";
            out += "                ((i++)) ;;\n";
        }
        out += "            = | -*) ;;\n";
        // A command has already been given, so its arguments are completed as files.
        out += "            *) _tabulo_reply_files -f; return ;;\n";
        out += "        esac\n";
        out += "    done\n";
        // Reached when the loop found no command before the cursor, so the command names are
        // offered.
        out += "    _tabulo_reply -W " + Quoted(commands) + "\n";
    } else {
        out += "    _tabulo_reply_files -f\n";
    }
    out += "}\n";
    out += "complete -F " + function + " " + program.name + "\n";
    return out;
}

}  // namespace cli
