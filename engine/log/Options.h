#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vextrel {

// The switches that the engine and the window read, each the check mark of one command. Which command
// shows an option is the window's business; the engine knows only the option and its state at start.
enum class Option : std::uint8_t {
    Numbers,
    InsrtTime,
    ProcId,
    ToCaption,
    Splitter,
    Stop,
    Suspend,
    OnTop,
    TransparentColor,
    TimeMilliseconds,
    TimeMicroseconds,
    TimeDelta,
    SenderTime,
    InsrtLevel,
    InsrtThread,
};

struct OptionInfo {
    Option option;
    bool checkedAtStart;
};

// Every option once, with its state at start.
inline constexpr std::array<OptionInfo, 15> kOptionTable{{
    {Option::Numbers, true},
    {Option::InsrtTime, false},
    {Option::ProcId, true},
    {Option::ToCaption, false},
    {Option::Splitter, false},
    {Option::Stop, false},
    {Option::Suspend, false},
    {Option::OnTop, false},
    {Option::TransparentColor, false},
    {Option::TimeMilliseconds, false},
    {Option::TimeMicroseconds, false},
    {Option::TimeDelta, false},
    {Option::SenderTime, false},
    {Option::InsrtLevel, false},
    {Option::InsrtThread, false},
}};
inline constexpr std::size_t kOptionCount = kOptionTable.size();

// Current states of the options; nothing is stored between runs, so every instance starts from the table.
class Options {
public:
    constexpr Options() {
        for (const OptionInfo& info : kOptionTable)
            set(info.option, info.checkedAtStart);
    }

    constexpr bool operator[](Option option) const { return (m_bits >> index(option)) & 1u; }
    constexpr void set(Option option, bool checked) {
        const std::uint32_t bit = 1u << index(option);
        m_bits = checked ? (m_bits | bit) : (m_bits & ~bit);
    }

private:
    static constexpr unsigned index(Option option) { return static_cast<unsigned>(option); }
    std::uint32_t m_bits = 0;
};

} // namespace vextrel
