#pragma once
// The search index's tokenizer outside the index, for the search's words and for the check of the
// index's terms against its rows.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct fts5_api;

namespace bytegarden {

// The connection's full-text module; none when it has none.
fts5_api* fullTextApi(sqlite3* db);

// The index's tokenizer (Unicode 6.1 words, case and diacritics folded), as the connection's
// full-text module gives it. Texts of ASCII only are split here by a table asked of the tokenizer
// itself, one character at a time; any other text is handed to the tokenizer.
class IndexTokenizer {
public:
    // None when the connection's full-text module gives no such tokenizer.
    static std::unique_ptr<IndexTokenizer> make(sqlite3* db);
    ~IndexTokenizer();
    IndexTokenizer(const IndexTokenizer&) = delete;
    IndexTokenizer& operator=(const IndexTokenizer&) = delete;

    // Where the tokens of a text that are not parts of it are kept.
    struct Buffer {
        std::string bytes;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
    };

    // The tokens of `text` in order, into `tokens` (cleared first). The views point into `text`
    // or into `buffer`, and stay valid while both are left as they are.
    void split(std::string_view text, std::vector<std::string_view>& tokens, Buffer& buffer) const;

    // Whether the tokens of `text` are pieces of it as it is: ASCII that the tokenizer keeps.
    bool keepsAsItIs(std::string_view text) const;

private:
    struct Handle;
    IndexTokenizer();
    std::unique_ptr<Handle> handle_;
    // Per ASCII character: 0 when it separates tokens, else the character it becomes.
    std::array<char, 128> ascii_{};
    // Per byte: whether it is ASCII the tokenizer keeps as it is, in words or between them.
    std::array<bool, 256> kept_{};
};

} // namespace bytegarden
