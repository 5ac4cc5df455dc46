/*
 * Splits text into words with the tokenizer SQLite's FTS5 module supplies, and avoids calling it
 * for text that is ASCII only. Making an object looks the tokenizer up through the connection,
 * creates an instance and runs each of the 128 ASCII characters through it once to fill two lookup
 * tables. Splitting then needs the tables alone until a byte of 128 or more turns up, when the
 * whole text goes to the tokenizer instead. The tables do not change after that, and results live
 * in the caller's text or buffer.
 */
#include "Storage/IndexTokenizer.hpp"

#include <sqlite3.h>

namespace bytegarden {

// The methods are held by value beside the instance they made, so the destructor can still reach
// xDelete. A null instance means nothing was created and nothing is deleted.
struct IndexTokenizer::Handle {
    fts5_tokenizer methods{};
    Fts5Tokenizer* instance = nullptr;
    ~Handle() {
        if (instance) methods.xDelete(instance);
    }
};

fts5_api* fullTextApi(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    // FTS5 hands its API out by writing through this bound pointer while the statement steps. If
    // the step fails, api stays null, which callers must check.
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    return api;
}

namespace {

struct Collected {
    IndexTokenizer::Buffer* buffer;
};

int collect(void* context, int, const char* token, int length, int, int) {
    auto* buffer = static_cast<Collected*>(context)->buffer;
    // Spans hold offsets rather than views, because a later append may move the bytes to new
    // memory.
    buffer->spans.emplace_back(buffer->bytes.size(), static_cast<std::size_t>(length));
    buffer->bytes.append(token, static_cast<std::size_t>(length));
    return SQLITE_OK;
}

} // namespace

IndexTokenizer::IndexTokenizer() : handle_(std::make_unique<Handle>()) {}
IndexTokenizer::~IndexTokenizer() = default;

std::unique_ptr<IndexTokenizer> IndexTokenizer::make(sqlite3* db) {
    fts5_api* api = fullTextApi(db);
    if (!api || api->iVersion < 2) return nullptr;
    std::unique_ptr<IndexTokenizer> tokenizer(new IndexTokenizer());
    void* context = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &context, &tokenizer->handle_->methods) != SQLITE_OK) return nullptr;
    // The arguments of the index's own tokenizer.
    const char* arguments[] = {"remove_diacritics", "2"};
    if (tokenizer->handle_->methods.xCreate(context, arguments, 2, &tokenizer->handle_->instance) != SQLITE_OK) {
        // Cleared so that the handle's destructor does not delete an instance whose creation
        // failed.
        tokenizer->handle_->instance = nullptr;
        return nullptr;
    }
    // Each ASCII character alone, as the tokenizer reads it: one that makes a token of one
    // character is part of words, as that character.
    Buffer buffer;
    Collected collected{&buffer};
    for (int c = 0; c < 128; ++c) {
        const char text = static_cast<char>(c);
        buffer.bytes.clear();
        buffer.spans.clear();
        if (tokenizer->handle_->methods.xTokenize(tokenizer->handle_->instance, &collected, FTS5_TOKENIZE_DOCUMENT,
                                                  &text, 1, collect) != SQLITE_OK)
            return nullptr;
        // For example, A gives the one token a and is stored as a; a space gives no token and its
        // entry stays 0.
        if (buffer.spans.size() == 1 && buffer.bytes.size() == 1 && static_cast<unsigned char>(buffer.bytes[0]) < 128) {
            tokenizer->ascii_[static_cast<std::size_t>(c)] = buffer.bytes[0];
        } else if (!buffer.spans.empty()) {
            return nullptr;
        }
    }
    // Entries from 128 up stay false, so text with any such byte is never reported as kept.
    for (std::size_t c = 0; c < 128; ++c)
        tokenizer->kept_[c] = tokenizer->ascii_[c] == 0 || tokenizer->ascii_[c] == static_cast<char>(c);
    return tokenizer;
}

bool IndexTokenizer::keepsAsItIs(std::string_view text) const {
    bool kept = true;
    for (const char c : text) kept &= kept_[static_cast<unsigned char>(c)];
    return kept;
}

void IndexTokenizer::split(std::string_view text, std::vector<std::string_view>& tokens, Buffer& buffer) const {
    tokens.clear();
    buffer.bytes.clear();
    buffer.spans.clear();
    // Texts of ASCII only, most names, without the tokenizer: each character is a separator or
    // part of a word on its own.
    bool ascii = true;
    bool changed = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 128) {
            ascii = false;
            break;
        }
        const char into = ascii_[byte];
        if (into != 0 && into != c) changed = true;
    }
    if (ascii) {
        std::string_view words = text;
        if (changed) {
            // Sized in full before any view is taken, so the views into it hold.
            buffer.bytes.resize(text.size());
            for (std::size_t i = 0; i < text.size(); ++i) {
                const char into = ascii_[static_cast<unsigned char>(text[i])];
                buffer.bytes[i] = into != 0 ? into : ' ';
            }
            words = buffer.bytes;
        }
        // With "Ab c", the words become "ab c": "ab" is cut at index 2, and "c", which no
        // separator follows, is added after the loop.
        std::size_t start = 0;
        bool inWord = false;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const bool part = ascii_[static_cast<unsigned char>(words[i])] != 0;
            if (part && !inWord) {
                start = i;
                inWord = true;
            } else if (!part && inWord) {
                tokens.push_back(words.substr(start, i - start));
                inWord = false;
            }
        }
        if (inWord) tokens.push_back(words.substr(start));
        return;
    }
    Collected collected{&buffer};
    handle_->methods.xTokenize(handle_->instance, &collected, FTS5_TOKENIZE_DOCUMENT, text.data(),
                               static_cast<int>(text.size()), collect);
    for (const auto& [at, length] : buffer.spans) tokens.push_back(std::string_view(buffer.bytes).substr(at, length));
}

} // namespace bytegarden
