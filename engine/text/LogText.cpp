/*
 * Stores a growing log as a table of pieces, each a slice of a reference-counted chunk that holds
 * bytes and the offsets of their line breaks. Two tables parallel to the pieces, the start
 * position and the number of breaks before each, let positions and lines be found by binary
 * search. Appends fill the last chunk; edits rebuild the chunks they touch, then merge small ones,
 * renumber the tables and report the edit, in that order. Copies, snapshots and slices share
 * chunks, so writable() makes a private copy before a shared chunk is changed. The table holds at
 * least one piece, an empty one when the text is empty.
 */
#include "engine/text/LogText.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vextrel {

namespace {
constexpr std::string_view kLineBreak = "\r\n";
// Editing may grow a chunk to this size before it is split, so that typing into a full chunk does
// not split it at once.
constexpr std::size_t kMaxChunkBytes = 2 * LogText::kChunkBytes;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Pushes the offset after every LF in bytes[from, end). A log is mostly short lines, where a memchr
// call per line costs more than the search itself: the bytes are compared 64 at a time, and each block's
// LFs come out of one bit mask.
template <typename Breaks> void indexBreaks(std::string_view bytes, std::size_t from, Breaks& breaks) {
    const char *const data = bytes.data();
    std::size_t i = from;
#if defined(__SSE2__)
    constexpr std::size_t kBlock = 64;
    const __m128i lf = _mm_set1_epi8('\n');
    const auto lfMask = [&lf](const char *at) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf))));
    };
    for (; i + kBlock <= bytes.size(); i += kBlock) {
        // Each 16-byte compare gives 16 bits; the shifts line them up so that bit k stands for
        // byte i + k.
        std::uint64_t mask = lfMask(data + i) | lfMask(data + i + 16) << 16 | lfMask(data + i + 32) << 32 |
                             lfMask(data + i + 48) << 48;
        // Clearing the lowest set bit each time yields the breaks in ascending order, which the
        // binary searches need. An LF at byte 5 of the block at 64 is pushed as 70, the offset
        // after it.
        for (; mask != 0; mask &= mask - 1)
            breaks.push_back(
                static_cast<std::uint32_t>(i + static_cast<std::size_t>(std::countr_zero(mask)) + 1));
    }
#endif
    // Handles the last bytes that do not fill a block, or all of them without SSE2.
    while (i < bytes.size()) {
        const void *at = std::memchr(data + i, '\n', bytes.size() - i);
        if (!at)
            break;
        i = static_cast<std::size_t>(static_cast<const char *>(at) - data) + 1;
        breaks.push_back(static_cast<std::uint32_t>(i));
    }
}
} // namespace

// Rebuilds the whole index, as an edit shifts the offsets after it; appends extend the index
// instead.
void LogText::Chunk::index() {
    breaks.clear();
    indexBreaks(bytes, 0, breaks);
    breaks.shrink_to_fit();
}

LogText::Piece::Piece(std::shared_ptr<Chunk> c)
    : chunk(std::move(c)), size(static_cast<std::uint32_t>(chunk->bytes.size())),
      breaks(static_cast<std::uint32_t>(chunk->breaks.size())) {}

// Narrows the piece to [from, to), counted from its own start, while sharing the chunk. Break
// offsets are relative to the chunk, so only the window onto them changes: with breaks 5, 9 and
// 14, the slice [5, 12) of a whole chunk starts at break index 1 and has one break, 9. The 5
// belongs to the byte before the slice.
LogText::Piece LogText::Piece::part(std::size_t from, std::size_t to) const {
    Piece p = *this;
    p.offset = static_cast<std::uint32_t>(offset + from);
    p.size = static_cast<std::uint32_t>(to - from);
    const std::uint32_t *const begin = chunk->breaks.data() + firstBreak;
    const std::uint32_t *const end = begin + breaks;
    // The breaks inside are those after a byte of [offset, offset + size): offsets in (offset, end].
    const std::uint32_t *const first = std::upper_bound(begin, end, p.offset);
    // A slice is mostly a few lines: the end is looked for near its start first.
    const std::uint32_t limit = p.offset + p.size;
    // The step doubles until near[step] lies past the limit or the end is close. The first break
    // past the limit is then among the next step + 1 entries, the only ones searched.
    std::size_t step = 16;
    const std::uint32_t *near = first;
    while (static_cast<std::size_t>(end - near) > step && near[step] <= limit) {
        near += step;
        step *= 2;
    }
    const std::uint32_t *const last = std::upper_bound(
        near, near + std::min<std::size_t>(step + 1, static_cast<std::size_t>(end - near)), limit);
    p.firstBreak = static_cast<std::uint32_t>(first - chunk->breaks.data());
    p.breaks = static_cast<std::uint32_t>(last - first);
    return p;
}

LogText::LogText() : m_chunks(1), m_chunkStart(1, 0), m_breaksBefore(1, 0) {}

// The observer is the original's: a copy hears of nothing.
LogText::LogText(const LogText& other)
    : m_chunks(other.m_chunks), m_chunkStart(other.m_chunkStart), m_breaksBefore(other.m_breaksBefore),
      m_size(other.m_size), m_lineBreaks(other.m_lineBreaks), m_revision(other.m_revision),
      m_editRevision(other.m_editRevision), m_lastEdit(other.m_lastEdit) {}

// Goes through a temporary copy that is then moved in. The observer is put back afterwards because
// it watches this object, not the text assigned to it.
LogText& LogText::operator=(const LogText& other) {
    if (this != &other) {
        EditObserver *observer = m_editObserver;
        *this = LogText(other);
        m_editObserver = observer;
    }
    return *this;
}

// Takes whole pieces, without copying bytes, so the result may start before `from` and end after
// `to`. Position p in it is base + p here. With chunks starting at 0, 100 and 250, asking for
// [120, 250) gives the middle one and base 100.
LogText LogText::snapshot(std::size_t from, std::size_t to, std::size_t& base) const {
    to = std::min(to, m_size);
    from = std::min(from, to);
    const std::size_t first = chunkAt(from);
    // Looks up the last byte wanted, not `to` itself, which may already be the start of the next
    // chunk.
    const std::size_t last = to > from ? chunkAt(to - 1) : first;
    base = m_chunkStart[first];
    LogText part;
    part.m_chunks.assign(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                         m_chunks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    part.m_chunkStart.resize(part.m_chunks.size());
    part.m_breaksBefore.resize(part.m_chunks.size());
    // The tables are rebased so that the part counts positions and lines from its own first chunk.
    for (std::size_t c = 0; c < part.m_chunks.size(); ++c) {
        part.m_chunkStart[c] = m_chunkStart[first + c] - base;
        part.m_breaksBefore[c] = m_breaksBefore[first + c] - m_breaksBefore[first];
    }
    part.m_size = m_chunkStart[last] + m_chunks[last].size - base;
    part.m_lineBreaks = m_breaksBefore[last] + m_chunks[last].breaks - m_breaksBefore[first];
    return part;
}

// Gives a chunk that this piece alone holds and covers entirely, copying the piece's bytes when
// that is not so; other holders keep the old chunk. The caller must bring the piece's size and
// break count up to date after changing it, with resync() or as appendBytes() does.
LogText::Chunk& LogText::writable(std::size_t c) {
    Piece& piece = m_chunks[c];
    if (piece.chunk.use_count() > 1 || !piece.wholeChunk()) {
        auto own = std::make_shared<Chunk>();
        own->bytes.reserve(std::max<std::size_t>(kChunkBytes, piece.size));
        own->bytes.assign(piece.bytes());
        if (piece.wholeChunk()) {
            own->breaks = piece.chunk->breaks;
        } else {
            // breakAt() counts from the start of the piece, so the offsets fit the new chunk,
            // which begins there.
            own->breaks.reserve(piece.breaks);
            for (std::size_t i = 0; i < piece.breaks; ++i)
                own->breaks.push_back(piece.breakAt(i));
        }
        piece = Piece(std::move(own));
    }
    return *piece.chunk;
}

// Recomputes size and break count from the chunk. The piece then covers the whole chunk, so this
// is only for one that writable() has prepared.
void LogText::resync(std::size_t c) {
    m_chunks[c] = Piece(std::move(m_chunks[c].chunk));
}

// Adds a slice at the end without copying bytes. The revision is left to the caller, which may add
// several pieces for one change.
void LogText::appendPiece(Piece piece) {
    const std::size_t size = piece.size;
    const std::size_t breaks = piece.breaks;
    if (size == 0)
        return;
    // The empty placeholder piece is replaced rather than followed, which keeps empty pieces out
    // of a text that has bytes.
    if (m_size == 0) {
        m_chunks.assign(1, std::move(piece));
        m_chunkStart.assign(1, 0);
        m_breaksBefore.assign(1, 0);
    } else if (Piece& last = m_chunks.back();
               last.chunk == piece.chunk && last.offset + last.size == piece.offset) {
        // What follows a slice in its chunk extends it.
        last.size += piece.size;
        last.breaks += piece.breaks;
    } else {
        // A chunk of copies followed by a slice is appended to no more: it gives back the room it kept
        // for appends, which a short copy between slices would otherwise hold for nothing.
        if (last.wholeChunk() && last.chunk.use_count() == 1 &&
            last.chunk->bytes.capacity() > 2 * last.size) {
            last.chunk->bytes.shrink_to_fit();
            last.chunk->breaks.shrink_to_fit();
        }
        // Start and breaks are recorded before the totals grow: they describe what precedes the
        // piece.
        m_chunkStart.push_back(m_size);
        m_breaksBefore.push_back(m_lineBreaks);
        m_chunks.push_back(std::move(piece));
    }
    m_size += size;
    m_lineBreaks += breaks;
}

// Takes over the pieces of `tail` and leaves it empty. It counts as an append, so the edit
// revision and the last edit stay as they were.
void LogText::appendText(LogText&& tail) {
    if (tail.empty())
        return;
    // An empty text takes the tables whole. Its observer and counters are saved around the move,
    // so that its revision goes on from its own value instead of jumping to the tail's.
    if (empty()) {
        EditObserver *observer = m_editObserver;
        const std::uint64_t revision = m_revision;
        const std::uint64_t editRevision = m_editRevision;
        const Edit lastEdit = m_lastEdit;
        *this = std::move(tail);
        m_editObserver = observer;
        m_revision = revision + 1;
        m_editRevision = editRevision;
        m_lastEdit = lastEdit;
        // After the move the tail's tables can no longer be relied on; a fresh text gives it back
        // its one empty piece.
        tail = LogText();
        return;
    }
    for (Piece& moved : tail.m_chunks)
        appendPiece(std::move(moved));
    tail = LogText();
    ++m_revision;
}

// Calls appendBytes() directly, so the initial text adds no line break and does not count as a
// revision.
LogText::LogText(std::string_view initialText) : LogText() {
    appendBytes({initialText});
}

std::size_t LogText::chunkAt(std::size_t pos) const {
    // Only a text's sole chunk is ever empty, so the starts ascend strictly. Appends and the caret at the
    // end ask about the last chunk, most often by far.
    if (pos >= m_chunkStart.back())
        return m_chunkStart.size() - 1;
    // Finds the last start not past pos, so a boundary belongs to the later chunk: with starts 0,
    // 100 and 250, position 100 gives chunk 1. The first start is 0, so the subtraction cannot go
    // below zero.
    const auto it = std::upper_bound(m_chunkStart.begin(), m_chunkStart.end(), pos);
    return static_cast<std::size_t>(it - m_chunkStart.begin()) - 1;
}

// Fills the last chunk to kChunkBytes, then starts new ones: nothing already held moves. The line breaks
// of what a chunk received are looked for once, when it is full or all parts are in.
void LogText::appendBytes(std::initializer_list<std::string_view> parts) {
    // The chunk being filled, null until it is known to be this text's own. While it is set, the
    // size and break count in its piece lag behind; indexLast() catches them up.
    Chunk *last = nullptr;
    std::size_t unindexed = 0; // where last's bytes not yet looked at start
    const auto indexLast = [this, &last, &unindexed] {
        if (!last)
            return;
        const std::size_t before = last->breaks.size();
        indexBreaks(last->bytes, unindexed, last->breaks);
        m_lineBreaks += last->breaks.size() - before;
        Piece& back = m_chunks.back();
        back.size = static_cast<std::uint32_t>(last->bytes.size());
        back.breaks = static_cast<std::uint32_t>(last->breaks.size());
    };
    for (std::string_view bytes : parts) {
        while (!bytes.empty()) {
            const Piece& back = m_chunks.back();
            // The chunk's own size is asked while it is being filled, because the piece's is out
            // of date then.
            const bool full = (last ? last->bytes.size() : back.size) >= kChunkBytes;
            // A slice of a chunk that another text holds stays as it is: what follows goes into a chunk
            // of its own.
            const bool foreign = !last && !back.wholeChunk() && back.chunk.use_count() > 1;
            if (full || foreign) {
                // Must come before the new table entries: it brings m_lineBreaks up to date, which
                // the next chunk's m_breaksBefore is taken from.
                indexLast();
                last = nullptr;
                Chunk& ended = *m_chunks.back().chunk;
                // Room for its line breaks is trimmed only where much of it went unused and less memory
                // holds it: trimming copies the index.
                const std::size_t used = m_chunks.back().breaks;
                if (!foreign && m_chunks.back().chunk.use_count() == 1 &&
                    ended.breaks.capacity() > used * 5 / 4 &&
                    Breaks::allocator_type::bytesFor(used) <
                        Breaks::allocator_type::bytesFor(ended.breaks.capacity()))
                    ended.breaks.shrink_to_fit();
                // A log's lines are mostly alike: the next chunk gets room for as many line breaks as
                // this one had and some, so that its index does not grow (and copy itself) line by line;
                // the room is all its memory holds.
                const std::size_t expected = Breaks::allocator_type::roomFor(used + used / 8 + 16);
                m_chunkStart.push_back(m_size);
                m_breaksBefore.push_back(m_lineBreaks);
                m_chunks.emplace_back();
                m_chunks.back().chunk->breaks.reserve(expected);
            }
            if (!last) {
                // A chunk that a copy or snapshot also holds is duplicated first, so bytes
                // appended here do not show up there.
                Piece& tail = m_chunks.back();
                last = tail.chunk.use_count() == 1 && tail.wholeChunk() ? tail.chunk.get()
                                                                        : &writable(m_chunks.size() - 1);
                if (last->bytes.capacity() < kChunkBytes)
                    last->bytes.reserve(std::max(kChunkBytes, last->bytes.size()));
                // What is already in the chunk has been indexed; scanning it again would enter its
                // breaks twice.
                unindexed = last->bytes.size();
            }
            // Takes what still fits: a chunk 10 bytes short of kChunkBytes takes 10 bytes of a
            // 25-byte part, and the next pass puts the other 15 in a new chunk. The inner max()
            // keeps the subtraction from wrapping.
            const std::size_t n =
                std::min(bytes.size(), std::max(kChunkBytes, last->bytes.size()) - last->bytes.size());
            last->bytes.append(bytes.substr(0, n));
            m_size += n;
            bytes.remove_prefix(n);
        }
    }
    indexLast();
}

void LogText::append(std::string_view entry) {
    appendEntry(entry, {});
}

// Ends an unfinished line first, so that the entry starts on a line of its own. All parts go in
// one call, which indexes their breaks together and makes one revision.
void LogText::appendEntry(std::string_view head, std::string_view text) {
    if (!endsLine())
        appendBytes({kLineBreak, head, text, kLineBreak});
    else
        appendBytes({head, text, kLineBreak});
    ++m_revision;
}

void LogText::startLine() {
    if (!endsLine())
        appendRaw(kLineBreak);
}

void LogText::appendRaw(std::string_view bytes) {
    appendRaw({bytes});
}

// The revision moves only if bytes came in, so empty parts do not look like a change.
void LogText::appendRaw(std::initializer_list<std::string_view> parts) {
    const std::size_t before = m_size;
    appendBytes(parts);
    if (m_size != before)
        ++m_revision;
}

void LogText::appendBatch(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries)
        append(entry);
}

// The edit is noted first, while the old size and break count are still there: everything removed
// from position 0, nothing inserted.
void LogText::clear() {
    m_lastEdit = {0, m_size, 0, 0, m_lineBreaks, 0};
    // A new piece is put in instead of emptying the chunk, which a copy or snapshot may still
    // hold.
    m_chunks.assign(1, Piece());
    m_chunks.shrink_to_fit();
    m_chunkStart.assign(1, 0);
    m_chunkStart.shrink_to_fit();
    m_breaksBefore.assign(1, 0);
    m_breaksBefore.shrink_to_fit();
    m_size = 0;
    m_lineBreaks = 0;
    ++m_revision;
    ++m_editRevision;
}

void LogText::insert(std::size_t pos, std::string_view bytes) {
    replace(pos, 0, bytes);
}

void LogText::erase(std::size_t pos, std::size_t count) {
    replace(pos, count, std::string_view());
}

// Positions past the end are clamped. Small changes are made inside one chunk; others replace
// every chunk they touch. Either way the sizes, the merge and the renumbering are done before
// edited() reports the change.
void LogText::replace(std::size_t pos, std::size_t count, std::string_view bytes) {
    pos = std::min(pos, m_size);
    // Compared with what is left after pos, so a huge count cannot overflow pos + count.
    count = std::min(count, m_size - pos);
    // Nothing removed and nothing inserted is no edit: no revision and no call to the observer.
    if (count == 0 && bytes.empty())
        return;
    // The line and the old break count must be read now, since the edit changes the tables they
    // come from.
    const std::size_t line = lineOf(pos);
    const std::size_t breaksBefore = m_lineBreaks;
    std::size_t first = chunkAt(pos);
    std::size_t touched = 1;
    // A position at a chunk's end is also the next chunk's start; inserting there grows the earlier one.
    if (first > 0 && pos == m_chunkStart[first] && count == 0)
        --first;
    const std::size_t offset = pos - m_chunkStart[first];
    const std::size_t firstSize = m_chunks[first].size;
    if (offset + count <= firstSize && firstSize - count + bytes.size() <= kMaxChunkBytes) {
        // Within one chunk: only its tail moves.
        Chunk& edited = writable(first);
        edited.bytes.replace(offset, count, bytes);
        // The order matters: the index is rebuilt from the new bytes, then resync() copies its
        // count into the piece.
        edited.index();
        resync(first);
    } else {
        // Across chunks, or more than a chunk can take: the head of the first chunk, the new bytes and
        // the tail of the last chunk become new chunks in their place.
        const std::size_t last = count == 0 ? first : chunkAt(pos + count - 1);
        // Where the kept part of the last chunk starts. For an insertion this is the insertion
        // point itself, so the head and tail are the two halves of one chunk.
        const std::size_t lastOffset = pos + count - m_chunkStart[last];
        // Head and tail are copies, as they are added to the new chunks separately from the old
        // ones, which are then taken out of the table.
        const ChunkBytes tail(
            m_chunks[last].bytes().substr(std::min<std::size_t>(lastOffset, m_chunks[last].size)));
        const ChunkBytes head(m_chunks[first].bytes().substr(0, offset));
        // Starts with one chunk, so there is one to put in even when all three parts are empty;
        // mergeSmall() drops it unless it is the text's only one.
        std::vector<std::shared_ptr<Chunk>> made(1, std::make_shared<Chunk>());
        const auto add = [&made](std::string_view part) {
            while (!part.empty()) {
                if (made.back()->bytes.size() >= kChunkBytes)
                    made.push_back(std::make_shared<Chunk>());
                ChunkBytes& to = made.back()->bytes;
                if (to.capacity() < kChunkBytes)
                    to.reserve(kChunkBytes);
                const std::size_t n = std::min(part.size(), kChunkBytes - to.size());
                to.append(part.substr(0, n));
                part.remove_prefix(n);
            }
        };
        add(head);
        add(bytes);
        add(tail);
        std::vector<Piece> pieces;
        for (std::shared_ptr<Chunk>& c : made) {
            c->index();
            pieces.emplace_back(std::move(c));
        }
        const auto at = m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                       m_chunks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        m_chunks.insert(at, std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
        touched = made.size();
        // Only the lengths are matched here; renumberFrom() fills in the values.
        m_chunkStart.resize(m_chunks.size());
        m_breaksBefore.resize(m_chunks.size());
    }
    m_size = m_size - count + bytes.size();
    // The merge also looks at the neighbour on each side, since an edited chunk may have become
    // small enough to join one.
    const std::size_t from = first > 0 ? first - 1 : 0;
    mergeSmall(from, first + touched);
    // Starts one entry earlier still, because the chunk at `from` may have been merged into the
    // one before it.
    renumberFrom(from > 0 ? from - 1 : 0);
    edited(pos, count, bytes.size(), static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')),
           line, breaksBefore);
}

// Records the change and tells the observer. It runs last, when m_lineBreaks is the new total and
// the observer can already read the new text.
void LogText::edited(std::size_t pos, std::size_t count, std::size_t inserted, std::size_t insertedBreaks,
                     std::size_t line, std::size_t breaksBefore) {
    // The breaks removed are worked out, not counted: with 10 before, 2 inserted and 9 now, 3 were
    // removed.
    m_lastEdit = {pos, count, inserted, line, breaksBefore + insertedBreaks - m_lineBreaks, insertedBreaks};
    ++m_revision;
    ++m_editRevision;
    if (m_editObserver)
        m_editObserver->textEdited(pos, count, inserted);
}

// Pieces wholly inside the range are shared; a piece cut by either end has its part copied, so a
// short extract does not keep a whole chunk in memory.
LogText LogText::extract(std::size_t pos, std::size_t count) const {
    pos = std::min(pos, m_size);
    count = std::min(count, m_size - pos);
    LogText part;
    if (count == 0)
        return part;
    // The loop below builds the tables from nothing, so the empty piece of a new text has to go
    // first.
    part.m_chunks.clear();
    part.m_chunkStart.clear();
    part.m_breaksBefore.clear();
    const std::size_t first = chunkAt(pos);
    const std::size_t last = chunkAt(pos + count - 1);
    for (std::size_t c = first; c <= last; ++c) {
        // Only the first and last pieces can be cut; those between run from 0 to their full size.
        const std::size_t from = c == first ? pos - m_chunkStart[c] : 0;
        const std::size_t to = c == last ? pos + count - m_chunkStart[c] : m_chunks[c].size;
        Piece piece = m_chunks[c];
        if (from > 0 || to < piece.size) {
            auto copied = std::make_shared<Chunk>();
            copied->bytes.assign(m_chunks[c].bytes().substr(from, to - from));
            copied->index();
            piece = Piece(std::move(copied));
        }
        part.m_chunkStart.push_back(part.m_size);
        part.m_breaksBefore.push_back(part.m_lineBreaks);
        part.m_size += piece.size;
        part.m_lineBreaks += piece.breaks;
        part.m_chunks.push_back(std::move(piece));
    }
    return part;
}

void LogText::replace(std::size_t pos, std::size_t count, LogText&& bytes) {
    // What fits one chunk goes the way typing does.
    if (bytes.size() <= kChunkBytes) {
        // The bytes are copied out, as the string overload needs them in one run, and `bytes` is
        // emptied as on the other path.
        std::string copied = bytes.bytes();
        bytes = LogText();
        replace(pos, count, std::string_view(copied));
        return;
    }
    pos = std::min(pos, m_size);
    count = std::min(count, m_size - pos);
    const std::size_t line = lineOf(pos);
    const std::size_t breaksBefore = m_lineBreaks;
    // Read now, because the pieces are moved out of `bytes` further down.
    const std::size_t inserted = bytes.size();
    const std::size_t insertedBreaks = bytes.m_lineBreaks;
    // The head of the first chunk the range touches, the chunks of `bytes`, and the tail of the last one
    // take the place of the chunks the range touches.
    const std::size_t first = chunkAt(pos);
    const std::size_t last = count == 0 ? first : chunkAt(pos + count - 1);
    std::vector<Piece> made;
    // Copies a cut end into a chunk of its own. An empty one is skipped, as when pos is the start
    // of a chunk.
    const auto addPiece = [&made](std::string_view piece) {
        if (piece.empty())
            return;
        auto c = std::make_shared<Chunk>();
        c->bytes.assign(piece);
        c->index();
        made.emplace_back(std::move(c));
    };
    addPiece(m_chunks[first].bytes().substr(0, pos - m_chunkStart[first]));
    // The inserted pieces are moved over with their chunks and indexes, so a large paste copies
    // only the two cut ends.
    for (Piece& moved : bytes.m_chunks)
        if (moved.size > 0)
            made.push_back(std::move(moved));
    bytes = LogText();
    const std::size_t lastOffset =
        std::min<std::size_t>(pos + count - m_chunkStart[last], m_chunks[last].size);
    // Must be read before the erase below takes the old last chunk out of the table.
    addPiece(m_chunks[last].bytes().substr(lastOffset));
    const std::size_t touched = made.size();
    const auto at = m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                   m_chunks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    m_chunks.insert(at, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    m_chunkStart.resize(m_chunks.size());
    m_breaksBefore.resize(m_chunks.size());
    m_size = m_size - count + inserted;
    const std::size_t from = first > 0 ? first - 1 : 0;
    mergeSmall(from, first + touched);
    renumberFrom(0);
    edited(pos, count, inserted, insertedBreaks, line, breaksBefore);
}

// Deletions could otherwise leave many small chunks: a chunk under a quarter full joins a neighbour
// when both fit in one. An empty chunk goes, unless it is the only one.
void LogText::mergeSmall(std::size_t from, std::size_t to) {
    // Walks from `to` down to `from`, both included, so that removing an entry does not shift
    // those still to be visited. With five chunks, from 1 and to 3, it visits 3, 2 and 1.
    for (std::size_t c = std::min(to, m_chunks.size() - 1) + 1; c-- > from && m_chunks.size() > 1;) {
        if (c >= m_chunks.size())
            continue;
        const std::size_t size = m_chunks[c].size;
        if (size == 0) {
            m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(c));
            continue;
        }
        if (size >= kChunkBytes / 4)
            continue;
        // The right neighbour is preferred; only the last chunk looks left.
        const std::size_t with = c + 1 < m_chunks.size() ? c + 1 : c - 1;
        if (size + m_chunks[with].size > kChunkBytes)
            continue;
        // The left one of the two receives the bytes, which keeps the text in order.
        const std::size_t into = std::min(c, with);
        Chunk& joined = writable(into);
        joined.bytes += m_chunks[into + 1].bytes();
        joined.index();
        resync(into);
        m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(into) + 1);
    }
    // The values are stale after a merge; the caller must run renumberFrom() from an entry before
    // the first one changed.
    m_chunkStart.resize(m_chunks.size());
    m_breaksBefore.resize(m_chunks.size());
}

// Recomputes starts and break counts from entry `from` on, and the total of breaks. The entry
// before it must already be right, as the sums continue from there. m_size is not touched.
void LogText::renumberFrom(std::size_t from) {
    std::size_t start = from == 0 ? 0 : m_chunkStart[from - 1] + m_chunks[from - 1].size;
    std::size_t breaks = from == 0 ? 0 : m_breaksBefore[from - 1] + m_chunks[from - 1].breaks;
    for (std::size_t c = from; c < m_chunks.size(); ++c) {
        m_chunkStart[c] = start;
        m_breaksBefore[c] = breaks;
        start += m_chunks[c].size;
        breaks += m_chunks[c].breaks;
    }
    m_lineBreaks = breaks;
}

// pos must be below the size; there is no clamping here.
char LogText::at(std::size_t pos) const {
    const std::size_t c = chunkAt(pos);
    return m_chunks[c].bytes()[pos - m_chunkStart[c]];
}

// `out` needs room for count bytes and the range must lie inside the text; copy() clamps it before
// calling.
void LogText::copyTo(std::size_t pos, std::size_t count, char *out) const {
    forEachSpan(pos, count, [&out](std::string_view span) {
        std::memcpy(out, span.data(), span.size());
        out += span.size();
    });
}

std::string LogText::copy(std::size_t pos, std::size_t count) const {
    pos = std::min(pos, m_size);
    count = std::min(count, m_size - pos);
    std::string result(count, '\0');
    copyTo(pos, count, result.data());
    return result;
}

// The views point into the chunks and hold no reference to them, so they are good only until the
// text changes.
std::vector<std::string_view> LogText::spans() const {
    std::vector<std::string_view> result;
    result.reserve(m_chunks.size());
    for (const Piece& c : m_chunks)
        if (c.size > 0)
            result.push_back(c.bytes());
    return result;
}

std::size_t LogText::lineStart(std::size_t line) const {
    if (line == 0)
        return 0;
    // The chunk holding the line-th break is the last one with fewer breaks before it.
    const auto it = std::upper_bound(m_breaksBefore.begin(), m_breaksBefore.end(), line - 1);
    const auto c = static_cast<std::size_t>(it - m_breaksBefore.begin()) - 1;
    return m_chunkStart[c] + m_chunks[c].breakAt(line - 1 - m_breaksBefore[c]);
}

// Accepts both LF and CR LF as the break and leaves it out. A CR without an LF after it stays part
// of the line.
std::size_t LogText::lineEnd(std::size_t line) const {
    const std::size_t start = lineStart(line);
    std::size_t end = lineBreakEnd(line);
    if (end > start && at(end - 1) == '\n') {
        --end;
        if (end > start && at(end - 1) == '\r')
            --end;
    }
    return end;
}

// Where the next line starts, break included; the last line ends with the text.
std::size_t LogText::lineBreakEnd(std::size_t line) const {
    return line + 1 < lineCount() ? lineStart(line + 1) : m_size;
}

std::string LogText::line(std::size_t line) const {
    const std::size_t start = lineStart(line);
    return copy(start, lineEnd(line) - start);
}

std::size_t LogText::lineOf(std::size_t pos) const {
    pos = std::min(pos, m_size);
    const std::size_t c = chunkAt(pos);
    const Piece& piece = m_chunks[c];
    const std::uint32_t *const breaks = piece.chunk->breaks.data() + piece.firstBreak;
    // Moved into the chunk's own offsets, which is what the stored breaks are in; a slice may
    // start in the middle of its chunk.
    const auto offset = static_cast<std::uint32_t>(piece.offset + (pos - m_chunkStart[c]));
    return m_breaksBefore[c] +
           static_cast<std::size_t>(std::upper_bound(breaks, breaks + piece.breaks, offset) - breaks);
}

std::size_t LogText::sequenceLength(std::size_t pos) const {
    if (pos >= m_size)
        return 0;
    // A character may straddle two chunks, so up to four bytes, the longest sequence, are gathered
    // before they are checked.
    char buffer[4];
    const std::size_t n = std::min<std::size_t>(4, m_size - pos);
    copyTo(pos, n, buffer);
    return utf8SequenceLength(std::string_view(buffer, n), 0);
}

// Moves a position back to the start of the character it falls in, so that a caret cannot stand
// inside a sequence or between CR and LF. In "ab\r\n" position 3 becomes 2.
std::size_t LogText::charStart(std::size_t pos) const {
    if (pos >= m_size)
        return m_size;
    const std::size_t line = lineOf(pos);
    const std::size_t start = lineStart(line);
    const std::size_t end = lineEnd(line);
    if (pos >= end)
        return pos == start ? pos : end; // inside the line break: before it
    if (!isContinuation(static_cast<unsigned char>(at(pos))))
        return pos;
    // A continuation byte belongs to the sequence of a lead byte at most three bytes back, when that
    // sequence is well formed and reaches this far; otherwise it stands alone. A well-formed sequence
    // holds no lead byte after its first, so decoding from the line's start splits the same way.
    for (std::size_t back = 1; back <= 3 && back <= pos - start; ++back) {
        // For E2 82 AC at 10, position 12 finds the lead two back, and its length 3 is greater
        // than 2, so the answer is 10. For C3 followed by two continuation bytes, the second of
        // them lies beyond the lead's length of 2 and stands alone.
        const std::size_t lead = pos - back;
        if (!isContinuation(static_cast<unsigned char>(at(lead))))
            return sequenceLength(lead) > back ? lead : pos;
    }
    return pos;
}

std::size_t LogText::nextChar(std::size_t pos) const {
    pos = charStart(pos);
    if (pos >= m_size)
        return m_size;
    const std::size_t line = lineOf(pos);
    // At a line's end the whole break is one step, whether LF or CR LF.
    if (pos == lineEnd(line))
        return lineBreakEnd(line);
    // A byte that starts no valid sequence counts as a character of one byte, so the position
    // still advances.
    return pos + std::max<std::size_t>(1, sequenceLength(pos));
}

std::size_t LogText::prevChar(std::size_t pos) const {
    pos = charStart(pos);
    if (pos == 0)
        return 0;
    const std::size_t line = lineOf(pos);
    // From a line's start the step goes before the previous break. As pos is not 0 here, there is
    // a line before this one.
    if (pos == lineStart(line))
        return lineEnd(line - 1);
    return charStart(pos - 1);
}

std::size_t LogText::tableMemory() const {
    return m_chunks.size() * sizeof(Piece) +
           (m_chunkStart.size() + m_breaksBefore.size()) * sizeof(std::size_t);
}

// Adds the capacity the chunks hold, not just the bytes in use. Adjacent slices of one chunk count
// it once, and a chunk shared with another text is counted in full here too.
std::size_t LogText::memoryUse() const {
    std::size_t bytes = tableMemory();
    const Chunk *previous = nullptr;
    for (const Piece& c : m_chunks) {
        if (c.chunk.get() != previous)
            bytes += sizeof(Chunk) + c.chunk->bytes.capacity() +
                     Breaks::allocator_type::bytesFor(c.chunk->breaks.capacity());
        previous = c.chunk.get();
    }
    return bytes;
}

// Counts pieces that cover only part of their chunk or whose chunk has another holder.
std::size_t LogText::sliceCount() const {
    return static_cast<std::size_t>(std::count_if(m_chunks.begin(), m_chunks.end(), [](const Piece& c) {
        return !c.wholeChunk() || c.chunk.use_count() > 1;
    }));
}

// The end of the part that further appends will not write into. A last chunk that is whole but not
// full is still being filled, so it is left out; shareWith() takes slices only from before this
// point.
std::size_t LogText::sealedSize() const {
    const Piece& last = m_chunks.back();
    const bool written = last.wholeChunk() && last.size < kChunkBytes;
    return written ? m_chunkStart.back() : m_size;
}

// Calls add with a slice for each piece the range touches, trimmed to the range and sharing its
// chunk. A range from 120 to 260 over chunks starting at 0, 100 and 250 gives bytes 20 to 150 of
// the second and 0 to 10 of the third.
template <typename Add> void LogText::forEachPiece(std::size_t pos, std::size_t count, Add&& add) const {
    const std::size_t end = pos + count;
    for (std::size_t c = chunkAt(pos); c < m_chunks.size() && m_chunkStart[c] < end; ++c) {
        const std::size_t start = m_chunkStart[c];
        const std::size_t from = std::max(pos, start);
        const std::size_t to = std::min<std::size_t>(end, start + m_chunks[c].size);
        if (from < to)
            add(m_chunks[c].part(from - start, to - start));
    }
}

// Appends a range of the source, sharing chunks up to sharedEnd, a position in the source, and
// copying what follows.
void LogText::appendShared(const LogText& source, std::size_t pos, std::size_t count, std::size_t sharedEnd) {
    pos = std::min(pos, source.m_size);
    count = std::min(count, source.m_size - pos);
    if (count == 0)
        return;
    const std::size_t end = pos + count;
    // Clamped into the range: for 100 to 150, a sharedEnd of 120 shares 20 bytes and copies 30,
    // while one of 0 copies everything.
    const std::size_t shared = std::clamp(sharedEnd, pos, end);
    if (pos < shared)
        source.forEachPiece(pos, shared - pos, [this](Piece piece) { appendPiece(std::move(piece)); });
    if (shared < end)
        source.forEachSpan(shared, end - shared, [this](std::string_view span) { appendBytes({span}); });
    // One revision for the whole call, since neither appendPiece() nor appendBytes() counts one.
    ++m_revision;
}

// Splits the entry holding pos in two at pos, both slices of its chunk, unless pos is where one starts.
void LogText::splitAt(std::size_t pos) {
    if (pos == 0 || pos >= m_size)
        return;
    const std::size_t c = chunkAt(pos);
    const std::size_t start = m_chunkStart[c];
    if (start == pos)
        return;
    // Kept as a copy because the entry is overwritten and the insertion may move the table, while
    // the second slice is still cut from it.
    const Piece whole = m_chunks[c];
    const Piece head = whole.part(0, pos - start);
    m_chunks[c] = head;
    m_chunks.insert(m_chunks.begin() + static_cast<std::ptrdiff_t>(c) + 1,
                    whole.part(pos - start, whole.size));
    // Both tables get their entry here, so chunkAt() works straight after and no renumbering is
    // needed: the text and its totals are the same.
    m_chunkStart.insert(m_chunkStart.begin() + static_cast<std::ptrdiff_t>(c) + 1, pos);
    m_breaksBefore.insert(m_breaksBefore.begin() + static_cast<std::ptrdiff_t>(c) + 1,
                          m_breaksBefore[c] + head.breaks);
}

// Replaces this text's own bytes by slices of the source wherever both hold the same, so that one
// chunk serves both. The text reads as before, so no revision is counted and no edit reported.
// Ranges must be in ascending order and must not overlap. Returns how many were shared.
std::size_t LogText::shareWith(const LogText& source, const std::vector<SharedRange>& ranges) {
    const std::size_t sealed = source.sealedSize();
    std::vector<SharedRange> sharing;
    // Ranges that leave this text or the source's sealed part are skipped. The checks subtract
    // instead of adding, so large values cannot wrap.
    for (const SharedRange& r : ranges) {
        if (r.count == 0 || r.pos > m_size || r.count > m_size - r.pos || r.sourcePos > sealed ||
            r.count > sealed - r.sourcePos)
            continue;
        bool equal = true;
        std::size_t at = r.pos;
        // The two texts are cut into chunks at different places, so each span of the source is
        // compared with as many spans of this text as it covers.
        source.forEachSpan(r.sourcePos, r.count, [&](std::string_view theirs) {
            std::size_t offset = 0;
            forEachSpan(at, theirs.size(), [&](std::string_view mine) {
                equal = equal && std::memcmp(mine.data(), theirs.data() + offset, mine.size()) == 0;
                offset += mine.size();
            });
            at += theirs.size();
        });
        if (equal)
            sharing.push_back(r);
    }
    if (sharing.empty())
        return 0;
    // Only the table between the first and the last shared range is rebuilt; this relies on their
    // order.
    const std::size_t from = sharing.front().pos;
    const std::size_t to = sharing.back().pos + sharing.back().count;
    // Splitting at both ends makes them fall on entry borders, so whole entries can be exchanged.
    // The chunks are looked up only afterwards, as each split may add an entry.
    splitAt(from);
    splitAt(to);
    const std::size_t first = chunkAt(from);
    const std::size_t end = to < m_size ? chunkAt(to) : m_chunks.size();
    // The new table of [from, to): slices of the source for the ranges, this text's own pieces between.
    std::vector<Piece> made;
    // Joins a slice to the one before it when it continues it in the same chunk, which keeps the
    // table short.
    const auto add = [&made](Piece piece) {
        if (!made.empty() && made.back().chunk == piece.chunk &&
            made.back().offset + made.back().size == piece.offset) {
            made.back().size += piece.size;
            made.back().breaks += piece.breaks;
        } else {
            made.push_back(std::move(piece));
        }
    };
    std::size_t at = from;
    // Gaps between ranges keep this text's own pieces, so the new entries cover [from, to) without
    // a hole and the size stays right.
    for (const SharedRange& r : sharing) {
        if (at < r.pos)
            forEachPiece(at, r.pos - at, add);
        source.forEachPiece(r.sourcePos, r.count, add);
        at = r.pos + r.count;
    }
    const auto where = m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                      m_chunks.begin() + static_cast<std::ptrdiff_t>(end));
    m_chunks.insert(where, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    m_chunkStart.resize(m_chunks.size());
    m_breaksBefore.resize(m_chunks.size());
    // Entries before `first` are unchanged, so the sums can go on from there.
    renumberFrom(first);
    return sharing.size();
}

} // namespace vextrel
