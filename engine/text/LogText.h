#pragma once

#include "engine/memory/BlockPool.h"
#include "engine/text/DisplayDecoder.h"
#include "engine/text/LogView.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// The text of the log view as bytes, exactly as received and typed: nothing is decoded or converted,
// so saving writes back every byte that arrived. Lines are split at LF; a CR before the LF belongs to
// the line break.
//
// The bytes live in chunks of about 64 KiB, so an append never copies the log (a single buffer of
// hundreds of megabytes stalls for a second each time it grows) and a keystroke moves the rest of one
// chunk, not the rest of the log. Each chunk indexes its own line breaks as 32-bit offsets: 4 bytes per
// line instead of the 8 of a position, and an edit re-indexes one chunk.
//
// Chunks are shared between copies and copied on write, so a copy is a snapshot that costs a table of
// pointers, not the bytes: a search on another thread reads a snapshot while this text goes on growing
// and being edited. Only the thread that changes the text may make or drop copies of it (the chunks'
// reference counts decide when a chunk must be copied before a change); another thread only reads a
// copy it was handed.
//
// An entry of the chunk table may also be a slice, a part of a chunk another text holds: a filtered view
// shows the entries it lets through as slices of the whole log's chunks instead of copies of their bytes.
// A slice's line breaks are the range of its chunk's index that falls inside it. Only a chunk that no
// append will write again may be sliced (sealedSize()); a slice that is edited becomes a chunk of its own.
class LogText final : public LogView {
public:
    // Told of each edit by the user (insert, erase, replace), not of appends or clear: whatever keeps
    // byte positions of this text elsewhere moves them along.
    class EditObserver {
    public:
        // [pos, pos + removed) was replaced by `inserted` bytes; called after the change.
        virtual void textEdited(std::size_t pos, std::size_t removed, std::size_t inserted) = 0;

    protected:
        ~EditObserver() = default;
    };

    LogText();
    explicit LogText(std::string_view initialText);
    // Copies share the chunks; see above.
    LogText(const LogText& other);
    LogText& operator=(const LogText& other);
    LogText(LogText&&) noexcept = default;
    LogText& operator=(LogText&&) noexcept = default;
    ~LogText() override = default;

    // A copy that hears of no edits: the text as it is now, unchanged by whatever happens to this one.
    LogText snapshot() const { return LogText(*this); }
    // Only the chunks that hold [from, to), as a text of their own; `base` is where its first byte is in
    // this one. Costs a pointer per chunk it holds, whatever the size of the whole text.
    LogText snapshot(std::size_t from, std::size_t to, std::size_t& base) const;
    // Moves the chunks of `tail` to the end of this text, as they are: no byte is copied.
    void appendText(LogText&& tail);
    // The bytes [pos, pos + count) as a text of their own (clamped to this one): the chunks inside the
    // range are shared, only the two at its edges are copied in part.
    LogText extract(std::size_t pos, std::size_t count) const;
    // Appends the bytes [pos, pos + count) of `source` (clamped to it): those before `sharedEnd` as
    // slices of its chunks, no byte copied, the rest copied. sharedEnd is at most source.sealedSize(), or
    // what it was when `source` was copied from the text it shares.
    void appendShared(const LogText& source, std::size_t pos, std::size_t count, std::size_t sharedEnd);
    // Bytes [pos, pos + count) of this text that are those of another text at sourcePos.
    struct SharedRange {
        std::size_t pos;
        std::size_t sourcePos;
        std::size_t count;
    };
    // The ranges (in order, none overlapping) become slices of the source's chunks, where their bytes
    // are the source's and lie before its sealedSize(): the same bytes at the same places, so the
    // revisions stay and nothing a view computed changes. Returns how many ranges were shared; the
    // others stay as they are.
    std::size_t shareWith(const LogText& source, const std::vector<SharedRange>& ranges);
    // The bytes that no append will write again: all but those of a last chunk that has room.
    std::size_t sealedSize() const;

    void append(std::string_view entry) override;
    // An entry in two parts, a head and its text, as append(head + text) but without joining them first.
    void appendEntry(std::string_view head, std::string_view text);
    void appendBatch(const std::vector<std::string>& entries) override;
    void clear() override;

    // Edits by the user. Positions are byte offsets; they are clamped to the text.
    void insert(std::size_t pos, std::string_view bytes);
    void erase(std::size_t pos, std::size_t count);
    void replace(std::size_t pos, std::size_t count, std::string_view bytes);
    // The same with the bytes of another text, whose chunks are taken over as they are: what comes
    // back with an undo costs at most the two chunks at the edges of the range, whatever its size.
    void replace(std::size_t pos, std::size_t count, LogText&& bytes);
    // Appends the bytes as they are, with no line break added before or after.
    void appendRaw(std::string_view bytes);
    // The same for several parts in a row, as one change.
    void appendRaw(std::initializer_list<std::string_view> parts);
    // Appends CR LF unless endsLine(): what is appended next starts a line of its own.
    void startLine();
    // The observer travels with the text when it is moved.
    void setEditObserver(EditObserver *observer) { m_editObserver = observer; }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    char at(std::size_t pos) const;
    // Whether what is appended next starts a line: the text is empty or ends with LF. Constant time: a
    // text that holds bytes has no empty chunk.
    bool endsLine() const { return m_size == 0 || m_chunks.back().bytes().back() == '\n'; }
    // A copy of the bytes [pos, pos + count), clamped to the text.
    std::string copy(std::size_t pos, std::size_t count) const;
    void copyTo(std::size_t pos, std::size_t count, char *out) const;
    // A copy of the whole text, for small texts and tests; a large log is read through spans().
    std::string bytes() const { return copy(0, m_size); }
    // The whole text as consecutive spans, valid until the next change.
    std::vector<std::string_view> spans() const;
    // Calls visit(std::string_view) for consecutive spans holding [pos, pos + count).
    template <typename Visit> void forEachSpan(std::size_t pos, std::size_t count, Visit&& visit) const;

    // An empty text has one empty line; a text ending in LF has an empty last line.
    std::size_t lineCount() const { return m_lineBreaks + 1; }
    std::size_t lineStart(std::size_t line) const;
    // End of the line's content: before its LF, and before a CR directly in front of that LF.
    std::size_t lineEnd(std::size_t line) const;
    // End of the line including its break (the start of the next line, or the text's end).
    std::size_t lineBreakEnd(std::size_t line) const;
    // A copy of the line's content.
    std::string line(std::size_t line) const;
    std::size_t lineOf(std::size_t pos) const;

    // Character boundaries, where a caret may stand: between UTF-8 sequences, around each byte that is
    // not part of one, at a line's content end and at the next line's start, never between the CR and
    // LF of a line break. charStart() gives the boundary at or before pos (pos clamped to the text).
    std::size_t charStart(std::size_t pos) const;
    bool isCharBoundary(std::size_t pos) const { return pos <= m_size && charStart(pos) == pos; }
    // The neighbouring boundaries of a boundary; a line break counts as one character.
    std::size_t nextChar(std::size_t pos) const;
    std::size_t prevChar(std::size_t pos) const;
    // Length of the UTF-8 sequence at pos as utf8SequenceLength() gives it (0: a byte of its own).
    std::size_t sequenceLength(std::size_t pos) const;

    // Advances on every change, so a view knows when to redraw.
    std::uint64_t revision() const { return m_revision; }
    // Advances only when bytes already in the text change or go (edits, clear); appends leave it, so
    // whatever a view computed from the old lines stays valid across appends.
    std::uint64_t editRevision() const { return m_editRevision; }

    // The last edit (or clear): bytes [pos, pos + removed) became `inserted` bytes, and the lines from
    // `line` to `line + removedBreaks` became `line + insertedBreaks`. A view that has seen every edit
    // but this one can keep what it computed for lines outside that range, moved.
    struct Edit {
        std::size_t pos = 0;
        std::size_t removed = 0;
        std::size_t inserted = 0;
        std::size_t line = 0;
        std::size_t removedBreaks = 0;
        std::size_t insertedBreaks = 0;
    };
    const Edit& lastEdit() const { return m_lastEdit; }

    // Bytes of the heap the text holds (chunks, their line indexes and the tables over them); a chunk
    // whose slices follow each other counts once.
    std::size_t memoryUse() const;
    // Bytes of the tables over the chunks alone: what slicing another text's chunks costs.
    std::size_t tableMemory() const;
    // Entries of the chunk table, chunks of its own and slices.
    std::size_t chunkCount() const { return m_chunks.size(); }
    // Entries of the chunk table that are slices of a chunk another text (or another slice) shares.
    std::size_t sliceCount() const;

    // Chunks are filled to this size by appends; an edit may grow one to twice that before it splits.
    static constexpr std::size_t kChunkBytes = 64 * 1024;

private:
    // From the BlockPool: 31 chunks share one 2 MiB page where the kernel gives huge pages.
    using ChunkBytes = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;
    // From the BlockPool's classes where it takes a few KiB, in memory faulted in ahead.
    using Breaks = std::vector<std::uint32_t, IndexAllocator<std::uint32_t>>;
    struct Chunk {
        ChunkBytes bytes;
        Breaks breaks; // offset after each LF in bytes, ascending
        void index();
    };
    // An entry of the chunk table: the bytes [offset, offset + size) of a chunk, and its line breaks
    // [firstBreak, firstBreak + breaks) that fall inside them. Only the text that holds a chunk alone
    // changes it; its last entry's size follows the appends.
    struct Piece {
        std::shared_ptr<Chunk> chunk;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::uint32_t firstBreak = 0;
        std::uint32_t breaks = 0;

        explicit Piece(std::shared_ptr<Chunk> c = std::make_shared<Chunk>());
        // The bytes [from, to) of this piece.
        Piece part(std::size_t from, std::size_t to) const;
        // Reads the chunk's pointer, never its size: another thread may read a piece whose chunk is
        // appended to beyond it.
        std::string_view bytes() const { return {chunk->bytes.data() + offset, size}; }
        // The offset in the piece after its i-th line break.
        std::uint32_t breakAt(std::size_t i) const { return chunk->breaks[firstBreak + i] - offset; }
        bool wholeChunk() const { return offset == 0 && size == chunk->bytes.size(); }
    };

    std::size_t chunkAt(std::size_t pos) const;
    // The chunk, made this text's own first when a copy shares it or the entry is a slice; after
    // changing it, call resync(c).
    Chunk& writable(std::size_t c);
    void resync(std::size_t c);
    void appendPiece(Piece piece);
    // Calls add(Piece) with the parts of the entries that hold [pos, pos + count), in order.
    template <typename Add> void forEachPiece(std::size_t pos, std::size_t count, Add&& add) const;
    void splitAt(std::size_t pos);
    void appendBytes(std::initializer_list<std::string_view> parts);
    void renumberFrom(std::size_t chunk);
    // Records a user's edit of [pos, pos + count) into `inserted` bytes, made at `line`, after the
    // change; breaksBefore is the line break count before it.
    void edited(std::size_t pos, std::size_t count, std::size_t inserted, std::size_t insertedBreaks,
                std::size_t line, std::size_t breaksBefore);
    void mergeSmall(std::size_t from, std::size_t to);

    // Deques, not vectors: a table that grows moves nothing already in it. A vector of ten thousand
    // chunks doubling copies them all in the middle of an append, a millisecond.
    std::deque<Piece> m_chunks;
    std::deque<std::size_t> m_chunkStart;   // byte offset of each chunk
    std::deque<std::size_t> m_breaksBefore; // line breaks in the chunks before each chunk
    std::size_t m_size = 0;
    std::size_t m_lineBreaks = 0;
    std::uint64_t m_revision = 0;
    std::uint64_t m_editRevision = 0;
    Edit m_lastEdit;
    EditObserver *m_editObserver = nullptr;
};

template <typename Visit> void LogText::forEachSpan(std::size_t pos, std::size_t count, Visit&& visit) const {
    if (pos >= m_size)
        return;
    if (count > m_size - pos)
        count = m_size - pos;
    for (std::size_t c = chunkAt(pos); count > 0; ++c) {
        const std::size_t offset = pos - m_chunkStart[c];
        const std::size_t n = std::min(count, m_chunks[c].size - offset);
        if (n > 0)
            visit(m_chunks[c].bytes().substr(offset, n));
        pos += n;
        count -= n;
    }
}

} // namespace vextrel
