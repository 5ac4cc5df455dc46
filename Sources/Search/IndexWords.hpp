#pragma once
// The search index's words, found outside the index: a text split into tokens by the index's own
// tokenizer, and the search words matched against a row's name and path as the index's prefix
// terms match them, with the index's relevance score. A search reads one snapshot's rows so, at a
// cost that does not depend on how many other snapshots the index holds.
#include "Domain/SearchRecords.hpp"
#include "Storage/IndexTokenizer.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace bytegarden {

class SQLiteConnection;

// The words of one request against the rows of the index: each word is a phrase of its tokens, the
// last one a prefix, to be found within one of the request's columns; a row matches when every
// phrase is found.
class WordMatcher {
public:
    // None when a word has no tokens at all (the index itself reads such a phrase in ways this
    // matcher does not follow).
    static std::optional<WordMatcher> make(IndexTokenizer& tokenizer, const std::vector<std::string>& words,
                                           SearchField field);

    std::size_t phraseCount() const noexcept { return phrases_.size(); }
    // The tokens of one phrase, the last one matched as a prefix.
    const std::vector<std::string>& phraseTokens(std::size_t phrase) const { return phrases_[phrase].tokens; }
    // Whether every phrase is the same, so that relevance order does not depend on how common it is.
    bool phrasesAlike() const;

    // Whether the row matches. With `counts`, every phrase's occurrences in the allowed columns
    // (one per phrase) and the row's token count in all columns are counted too.
    bool matches(std::string_view name, std::string_view path, std::vector<double>* counts = nullptr,
                 std::int64_t* tokens = nullptr);

private:
    struct Phrase {
        std::vector<std::string> tokens;
    };
    WordMatcher(IndexTokenizer& tokenizer, SearchField field) : tokenizer_(&tokenizer), field_(field) {}
    static std::size_t occurrences(const Phrase& phrase, const std::vector<std::string_view>& tokens, bool all);

    IndexTokenizer* tokenizer_;
    SearchField field_;
    std::vector<Phrase> phrases_;
    std::vector<std::string_view> nameTokens_;
    std::vector<std::string_view> pathTokens_;
    IndexTokenizer::Buffer nameBuffer_;
    IndexTokenizer::Buffer pathBuffer_;
};

// The index's relevance score of one row (lower is better), from the index-wide row count, token
// total and every phrase's row count (`rowsWithPhrase`, or none when all phrases are alike and
// only the order of the scores matters), the row's per-phrase occurrences and its token count.
class Relevance {
public:
    Relevance(std::int64_t rows, std::int64_t totalTokens, const std::vector<std::optional<std::int64_t>>& rowsWithPhrase);
    double score(const std::vector<double>& occurrences, std::int64_t tokens) const;

private:
    double averageTokens_ = 0;
    std::vector<double> weights_;
};

// The terms the index holds, read from its segments as they are stored: the segment's page index
// names the pages on which terms begin, and each such page lists where its terms are. What a
// word costs the index is told from these exactly, without reading the lists of its rows. Rows
// written in the connection's own open transaction may still be in the index's memory, not on
// its pages: the search reads in a transaction of its own.
class IndexTerms {
public:
    explicit IndexTerms(SQLiteConnection& db);

    std::size_t segmentCount() const noexcept { return segments_.size(); }

    // The pages, in all segments, that the lists of rows of the terms in [from, to) span: what a
    // search of those terms over the whole index reads. `to` empty: every term from `from` on.
    std::int64_t pagesSpanned(std::string_view from, std::string_view to);

    // The number of pages on which one of the terms beginning with `prefix` begins (one a
    // segment at least): what beginningWith() reads.
    std::int64_t pagesWithTermsBeginning(std::string_view prefix);

    // Every term beginning with `prefix`, once, in byte order; none when a page is not in the
    // form expected.
    std::optional<std::vector<std::string>> beginningWith(std::string_view prefix);

    // The least text above every text that begins with `prefix`; empty when there is none.
    static std::string pastPrefix(std::string_view prefix);

private:
    // The number of the page a segment's index gives for the last term at or below `key`.
    std::optional<std::int64_t> pageAtOrBelow(std::int64_t segment, const std::string& key);
    std::int64_t lastPage(std::int64_t segment);

    SQLiteConnection* db_;
    std::vector<std::int64_t> segments_;
};

} // namespace bytegarden
