#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vextrel {

// The checkable commands whose states the engine and the window read. The window's actions are the
// user-facing switches; this table is the one place that names them and fixes their state at start.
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
};

struct OptionInfo {
    Option option;
    std::string_view actionName;
    bool checkedAtStart;
};

inline constexpr std::array<OptionInfo, 9> kOptionTable{{
    {Option::Numbers, "Act_Numbers", true},
    {Option::InsrtTime, "Act_InsrtTime", false},
    {Option::ProcId, "Act_ProcId", true},
    {Option::ToCaption, "Act_ToCaption", false},
    {Option::Splitter, "Act_Splitter", false},
    {Option::Stop, "Act_Stop", false},
    {Option::Suspend, "Act_Suspend", false},
    {Option::OnTop, "Act_OnTop", false},
    {Option::TransparentColor, "Act_TransparentColor", false},
}};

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
