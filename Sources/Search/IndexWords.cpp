/*
 * Matches search words against a row's name and path, scores the matching rows, and reads the
 * tables of an SQLite FTS5 index directly to learn which terms it holds. WordMatcher turns words
 * into phrases of tokens and can report per phrase how often it occurs; Relevance takes those
 * counts with the row's token total. IndexTerms lists the index's segments when it is built and
 * then answers from that list, either estimating how many leaf pages a term range covers or
 * decoding the pages themselves. Its statements come from the connection's cache, so they are
 * reset after use.
 */
#include "Search/IndexWords.hpp"

#include "Storage/SQLiteConnection.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace bytegarden {

// One word without tokens rejects the whole list, since a phrase must have a first and a last
// token for matching to work. An empty list gives a matcher that accepts every row.
std::optional<WordMatcher> WordMatcher::make(IndexTokenizer& tokenizer, const std::vector<std::string>& words,
                                             SearchField field) {
    WordMatcher matcher(tokenizer, field);
    std::vector<std::string_view> tokens;
    IndexTokenizer::Buffer buffer;
    for (const auto& word : words) {
        tokenizer.split(word, tokens, buffer);
        if (tokens.empty()) return std::nullopt;
        Phrase phrase;
        for (auto token : tokens) phrase.tokens.emplace_back(token);
        matcher.phrases_.push_back(std::move(phrase));
    }
    return matcher;
}

// Compares tokens in order, so phrases {a, b} and {b, a} differ. True as well when there are no
// phrases.
bool WordMatcher::phrasesAlike() const {
    return std::all_of(phrases_.begin(), phrases_.end(),
                       [&](const Phrase& phrase) { return phrase.tokens == phrases_.front().tokens; });
}

// Tokens before the last must be equal, while the last need only be a beginning: {my, gar} occurs
// twice in "my garden my garage". Overlapping places count separately, so {a, a} occurs twice in
// "a a a". Without `all` the answer is 0 or 1.
std::size_t WordMatcher::occurrences(const Phrase& phrase, const std::vector<std::string_view>& tokens, bool all) {
    const std::size_t length = phrase.tokens.size();
    if (tokens.size() < length) return 0;
    const std::string_view last = phrase.tokens.back();
    std::size_t found = 0;
    for (std::size_t at = 0; at + length <= tokens.size(); ++at) {
        bool whole = true;
        for (std::size_t i = 0; i + 1 < length && whole; ++i) whole = tokens[at + i] == phrase.tokens[i];
        if (whole && tokens[at + length - 1].starts_with(last)) {
            ++found;
            if (!all) return found;
        }
    }
    return found;
}

// Every phrase must occur in a searched column. On a false return `tokens` is left untouched and
// `counts` may be partly filled, so neither is to be used then.
bool WordMatcher::matches(std::string_view name, std::string_view path, std::vector<double>* counts,
                          std::int64_t* tokens) {
    const bool inName = field_ != SearchField::path;
    const bool inPath = field_ != SearchField::name;
    const bool counting = counts != nullptr;
    // A phrase's first token is part of the text it is in, unless the tokenizer changes that
    // text: most rows are told apart so, without being split.
    std::optional<bool> keptAsItIs;
    for (const auto& phrase : phrases_) {
        const std::string_view first = phrase.tokens.front();
        // Finding the token only keeps the row in play: "gar" is also inside "sugar", which the
        // split below then rejects.
        if ((inName && name.find(first) != std::string_view::npos) ||
            (inPath && path.find(first) != std::string_view::npos))
            continue;
        // Worked out at most once per row, and only when a token is missing. If the tokenizer
        // would change a searched text, the missing token proves nothing and the row has to be
        // split.
        if (!keptAsItIs)
            keptAsItIs = (!inName || tokenizer_->keepsAsItIs(name)) && (!inPath || tokenizer_->keepsAsItIs(path));
        if (*keptAsItIs) return false;
    }
    // The relevance score counts the tokens of both columns, whichever the words are looked for in.
    if (inName || counting) tokenizer_->split(name, nameTokens_, nameBuffer_);
    else nameTokens_.clear();
    if (inPath || counting) tokenizer_->split(path, pathTokens_, pathBuffer_);
    else pathTokens_.clear();
    if (counting) counts->assign(phrases_.size(), 0.0);
    for (std::size_t p = 0; p < phrases_.size(); ++p) {
        std::size_t found = 0;
        if (inName) found += occurrences(phrases_[p], nameTokens_, counting);
        // A plain match can skip the path once the name has the phrase; counting needs the sum of
        // both.
        if (inPath && (counting || found == 0)) found += occurrences(phrases_[p], pathTokens_, counting);
        if (found == 0) return false;
        if (counting) (*counts)[p] = static_cast<double>(found);
    }
    // Covers both columns only when counts were asked for too; otherwise a column that is not
    // searched was cleared and adds 0.
    if (tokens) *tokens = static_cast<std::int64_t>(nameTokens_.size() + pathTokens_.size());
    return true;
}

Relevance::Relevance(std::int64_t rows, std::int64_t totalTokens,
                     const std::vector<std::optional<std::int64_t>>& rowsWithPhrase) {
    // The index's own score: BM25 with k1 1.2 and b 0.75, each phrase weighed by how rare it is
    // among all rows (never below a millionth).
    averageTokens_ = static_cast<double>(totalTokens) / static_cast<double>(rows);
    for (const auto& hits : rowsWithPhrase) {
        // A phrase whose number of rows is unknown gets a neutral weight, keeping the weights
        // aligned with the phrases.
        if (!hits) {
            weights_.push_back(1.0);
            continue;
        }
        // With 1000 rows and 10 hits this is ln(990.5 / 10.5), about 4.55. From half the rows
        // upwards the logarithm is zero or negative, and a match would then worsen the score.
        double idf = std::log((static_cast<double>(rows - *hits) + 0.5) / (static_cast<double>(*hits) + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        weights_.push_back(idf);
    }
}

// `occurrences` must follow the order of the weights and be at least as long. At weight 1 and
// average length, one occurrence gives 2.2 / 2.2 = 1 and two give 4.4 / 3.2 = 1.375; a row twice
// as long gets 2.2 / 3.1, about 0.71, for one.
double Relevance::score(const std::vector<double>& occurrences, std::int64_t tokens) const {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const double D = static_cast<double>(tokens);
    double score = 0.0;
    for (std::size_t i = 0; i < weights_.size(); ++i)
        score += weights_[i] * ((occurrences[i] * (k1 + 1.0)) / (occurrences[i] + k1 * (1 - b + b * D / averageTokens_)));
    // Negated, so better rows have smaller scores and an ascending sort puts them first.
    return -1.0 * score;
}

namespace {

// A segment's leaf pages are numbered from its number shifted past the page bits (and the
// doclist-index bits, which leaves leave clear).
constexpr int segmentShift = 37;
// One more than the largest page number, not a count of bits; lastPage() ends its id range just
// below it.
constexpr std::int64_t pageBits = std::int64_t{1} << 31;
// The main index's terms begin with this byte; prefix indexes use others.
constexpr char mainIndex = '0';

// Stored terms carry the index byte in front, so "gar" is looked up as "0gar". Bounds need it too,
// or they would compare against the wrong byte.
std::string keyOf(std::string_view term) {
    std::string key(1, mainIndex);
    key += term;
    return key;
}

// The terms that begin on one leaf page, in order; none when the page is not in the leaf form.
std::optional<std::vector<std::string>> pageTerms(std::span<const std::uint8_t> page) {
    std::vector<std::string> terms;
    if (page.size() < 4) return std::nullopt;
    // Big-endian offset at which the terms and their rows end and the footer of term positions
    // begins. When it equals the page size there is no footer, and the result is an empty list
    // rather than none.
    const std::size_t leafEnd = (std::size_t{page[2]} << 8) | page[3];
    if (leafEnd < 4 || leafEnd > page.size()) return std::nullopt;
    std::size_t footer = leafEnd;
    std::size_t offset = 0;
    std::string term;
    while (footer < page.size()) {
        // Footer entries are distances from the previous term, the first from the page start: 4
        // then 9 puts terms at offsets 4 and 13.
        const auto delta = varint(page, footer);
        if (!delta || *delta == 0 || *delta >= leafEnd) return std::nullopt;
        offset += static_cast<std::size_t>(*delta);
        if (offset >= leafEnd) return std::nullopt;
        std::size_t at = offset;
        std::uint64_t kept = 0;
        // Later terms store only what differs from the one before: after "0gar", 4 kept bytes and
        // the added "den" make "0garden". The first term has no such count.
        if (!terms.empty()) {
            const auto shared = varint(page.first(leafEnd), at);
            if (!shared || *shared > term.size()) return std::nullopt;
            kept = *shared;
        }
        const auto added = varint(page.first(leafEnd), at);
        if (!added || *added > leafEnd - at) return std::nullopt;
        term.resize(static_cast<std::size_t>(kept));
        term.append(reinterpret_cast<const char*>(page.data() + at), static_cast<std::size_t>(*added));
        // Terms must strictly ascend; a page that breaks this was not understood, so nothing from
        // it is returned.
        if (!terms.empty() && !(terms.back() < term)) return std::nullopt;
        terms.push_back(term);
    }
    return terms;
}

} // namespace

// Steps from one segment id to the next higher one. min() yields a NULL row when none is left,
// hence the type check. Segments written later are not noticed.
IndexTerms::IndexTerms(SQLiteConnection& db) : db_(&db) {
    auto& next = db.cachedStatement("SELECT min(segid) FROM search_document_idx WHERE segid > ?");
    std::int64_t after = 0;
    for (;;) {
        next.bindInteger(1, after);
        std::optional<std::int64_t> segment;
        if (next.step() && sqlite3_column_type(next.handle(), 0) == SQLITE_INTEGER)
            segment = sqlite3_column_int64(next.handle(), 0);
        next.reset();
        if (!segment) break;
        segments_.push_back(*segment);
        after = *segment;
    }
}

// The smallest string above everything that begins with `prefix`: "gar" gives "gas". A trailing
// 0xFF cannot be raised and is dropped first. Empty when no such string exists, which
// pagesSpanned() takes as an open end.
std::string IndexTerms::pastPrefix(std::string_view prefix) {
    std::string past(prefix);
    while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xFF) past.pop_back();
    if (!past.empty()) past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
    return past;
}

// The entry with the greatest term not above `key` names the page where `key` would be. The low
// bit of pgno is a flag, so a stored 14 or 15 means page 7.
std::optional<std::int64_t> IndexTerms::pageAtOrBelow(std::int64_t segment, const std::string& key) {
    auto& below = db_->cachedStatement(
        "SELECT pgno FROM search_document_idx WHERE segid = ? AND term <= ? ORDER BY term DESC LIMIT 1");
    below.bindInteger(1, segment);
    below.bindBlob(2, key.data(), key.size());
    std::optional<std::int64_t> page;
    if (below.step()) page = sqlite3_column_int64(below.handle(), 0) >> 1;
    below.reset();
    return page;
}

// Gives 0 when the segment has no page in that id range.
std::int64_t IndexTerms::lastPage(std::int64_t segment) {
    auto& last = db_->cachedStatement("SELECT max(id) FROM search_document_data WHERE id BETWEEN ? AND ?");
    const std::int64_t base = segment << segmentShift;
    last.bindInteger(1, base);
    last.bindInteger(2, base + pageBits - 1);
    std::int64_t page = 0;
    if (last.step() && sqlite3_column_type(last.handle(), 0) == SQLITE_INTEGER)
        page = sqlite3_column_int64(last.handle(), 0) - base;
    last.reset();
    return page;
}

// Works on page numbers, so it also counts pages on which no term begins, such as those continuing
// a long list of rows.
std::int64_t IndexTerms::pagesSpanned(std::string_view from, std::string_view to) {
    const std::string low = keyOf(from);
    const std::string high = to.empty() ? std::string() : keyOf(to);
    auto& above = db_->cachedStatement(
        "SELECT pgno FROM search_document_idx WHERE segid = ? AND term >= ? ORDER BY term LIMIT 1");
    std::int64_t pages = 0;
    for (const auto segment : segments_) {
        const std::int64_t start = pageAtOrBelow(segment, low).value_or(1);
        std::optional<std::int64_t> end;
        if (!high.empty()) {
            above.bindInteger(1, segment);
            above.bindBlob(2, high.data(), high.size());
            if (above.step()) end = sqlite3_column_int64(above.handle(), 0) >> 1;
            above.reset();
        }
        // Both ends count, so pages 3 to 7 make 5. A segment costs at least one page even if it
        // holds nothing in the range.
        pages += std::max<std::int64_t>(1, end.value_or(lastPage(segment)) - start + 1);
    }
    return pages;
}

// An upper bound on the pages beginningWith() reads for the same prefix, found without reading
// them.
std::int64_t IndexTerms::pagesWithTermsBeginning(std::string_view prefix) {
    const std::string low = keyOf(prefix);
    const std::string high = keyOf(pastPrefix(prefix));
    auto& within = db_->cachedStatement(
        "SELECT count(*) FROM search_document_idx WHERE segid = ? AND term > ? AND term < ?");
    std::int64_t pages = 0;
    for (const auto segment : segments_) {
        within.bindInteger(1, segment);
        within.bindBlob(2, low.data(), low.size());
        within.bindBlob(3, high.data(), high.size());
        if (within.step()) pages += sqlite3_column_int64(within.handle(), 0);
        within.reset();
        // The page at or below the prefix, left out by the strict comparison, can hold its first
        // terms.
        ++pages;
    }
    return pages;
}

// None as soon as a segment has a page that cannot be decoded, since a partial list would pass for
// a complete one.
std::optional<std::vector<std::string>> IndexTerms::beginningWith(std::string_view prefix) {
    const std::string low = keyOf(prefix);
    const std::string high = keyOf(pastPrefix(prefix));
    auto& within = db_->cachedStatement(
        "SELECT pgno FROM search_document_idx WHERE segid = ? AND term > ? AND term < ? ORDER BY term");
    auto& read = db_->cachedStatement("SELECT block FROM search_document_data WHERE id = ?");
    std::vector<std::string> found;
    bool formed = true;
    const auto readPage = [&](std::int64_t segment, std::int64_t page) {
        read.bindInteger(1, (segment << segmentShift) + page);
        if (read.step() && sqlite3_column_type(read.handle(), 0) == SQLITE_BLOB) {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(read.handle(), 0));
            const auto terms = pageTerms({data, static_cast<std::size_t>(sqlite3_column_bytes(read.handle(), 0))});
            if (!terms) formed = false;
            else
                for (const auto& term : *terms)
                    if (term.starts_with(low)) found.push_back(term.substr(1));
        }
        read.reset();
    };
    for (const auto segment : segments_) {
        std::vector<std::int64_t> pages;
        // The prefix's first terms may start midway through this page, after smaller ones that
        // readPage() filters out.
        if (const auto anchor = pageAtOrBelow(segment, low)) pages.push_back(*anchor);
        within.bindInteger(1, segment);
        within.bindBlob(2, low.data(), low.size());
        within.bindBlob(3, high.data(), high.size());
        try {
            while (within.step()) pages.push_back(sqlite3_column_int64(within.handle(), 0) >> 1);
        } catch (...) {
            // The statement outlives this call in the cache, so it must not stay half-stepped when
            // an error passes through.
            within.reset();
            throw;
        }
        within.reset();
        for (const auto page : pages) readPage(segment, page);
        if (!formed) return std::nullopt;
    }
    // Segments are read one after another and may share terms; sorting across them lets unique()
    // drop the repeats.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

} // namespace bytegarden
