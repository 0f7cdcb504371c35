// The hub's topic patterns: the subset of ECMAScript regular expressions that subscribers may use, matched
// against whole topic names in time linear in the topic (a position automaton run over sets of states,
// never backtracking), so no pattern can hold up the routing of everybody's messages.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bushub
{

// Longest pattern accepted, and so the most character positions an automaton can have.
constexpr size_t kMaxPatternLength = 256;
// Repeats (*, +, ?) in one pattern: more say nothing a subscriber of this bus needs.
constexpr int kMaxPatternRepeats = 2;

// Refuses what the hub does not take: repetition of a group (nested repetition), counted repetition,
// back-references, and more than a few repeats in all. What passes here is then compiled by TopicPattern.
inline bool PatternIsBounded(const std::wstring& pattern)
{
    if (pattern.empty() || pattern.size() > kMaxPatternLength)
    {
        return false;
    }
    int repeats = 0;
    bool inClass = false;
    wchar_t previous = 0;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        const wchar_t c = pattern[i];
        if (c == L'\\')
        {
            if (i + 1 < pattern.size() && pattern[i + 1] >= L'0' && pattern[i + 1] <= L'9' && !inClass)
            {
                return false; // back-reference
            }
            previous = L'a'; // an escaped character is one atom
            ++i;
            continue;
        }
        if (inClass)
        {
            inClass = c != L']';
            previous = L']';
            continue;
        }
        switch (c)
        {
        case L'[':
            inClass = true;
            break;
        case L'{':
            return false;
        case L'*':
        case L'+':
        case L'?':
            if (previous == L'(' || previous == L'|' || previous == 0 || previous == L')')
            {
                return false; // nothing to repeat, or a group
            }
            if ((previous == L'*' || previous == L'+' || previous == L'?') && c != L'?')
            {
                return false;
            }
            if (c != L'?' || (previous != L'*' && previous != L'+' && previous != L'?'))
            {
                ++repeats;
            }
            break;
        default:
            break;
        }
        previous = c;
    }
    return !inClass && repeats <= kMaxPatternRepeats;
}

// One compiled pattern. Supported: literals, ".", classes "[...]" (ranges, negation, \d \w \s and their
// negations inside), the escapes \d \D \w \W \s \S \t \n \r \f \v \0 \xHH \uHHHH and escaped punctuation,
// groups "(...)" (not repeated), alternation, "*", "+", "?" (lazy forms match the same whole names), "^" as
// the first and "$" as the last character. Anything else (look-arounds, \b, unbalanced groups) is refused.
class TopicPattern
{
public:
    using States = std::bitset<kMaxPatternLength + 1>;

    // Null when the pattern is refused.
    static std::unique_ptr<TopicPattern> Compile(const std::wstring& pattern)
    {
        if (!PatternIsBounded(pattern))
        {
            return nullptr;
        }
        std::unique_ptr<TopicPattern> compiled(new TopicPattern());
        Parser parser{pattern, *compiled};
        Node root;
        if (!parser.parseWhole(root))
        {
            return nullptr;
        }
        compiled->m_first = root.first;
        compiled->m_last = root.last;
        compiled->m_nullable = root.nullable;
        compiled->buildAsciiMasks();
        return compiled;
    }

    // True when the whole of `name` matches, as std::regex_match would say with the ECMAScript grammar.
    bool matches(const std::wstring& name) const
    {
        if (name.empty())
        {
            return m_nullable;
        }
        States current;
        for (size_t i = 0; i < name.size(); ++i)
        {
            States next;
            if (i == 0)
            {
                next = m_first;
            }
            else
            {
                for (size_t p = current._Find_first(); p < current.size(); p = current._Find_next(p))
                {
                    next |= m_follow[p];
                }
            }
            next &= maskOf(name[i]);
            if (next.none())
            {
                return false;
            }
            current = next;
        }
        return (current & m_last).any();
    }

private:
    // What one character position accepts.
    struct CharSet
    {
        bool negated = false;
        std::vector<std::pair<wchar_t, wchar_t>> ranges;
        // Class escapes inside: d, w, s accepted; D, W, S accepted as their complements.
        std::wstring classes;

        static bool inClass(wchar_t c, wchar_t cls)
        {
            switch (cls)
            {
            case L'd':
                return c >= L'0' && c <= L'9';
            case L'w':
                return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                       c == L'_';
            case L's':
                return std::iswspace(static_cast<wint_t>(c)) != 0 || c == 0xA0 || c == 0xFEFF;
            case L'D':
                return !inClass(c, L'd');
            case L'W':
                return !inClass(c, L'w');
            case L'S':
                return !inClass(c, L's');
            case L'.':
                return c != L'\n' && c != L'\r';
            default:
                return false;
            }
        }

        bool accepts(wchar_t c) const
        {
            bool in = false;
            for (const auto& range : ranges)
            {
                in = in || (c >= range.first && c <= range.second);
            }
            for (const wchar_t cls : classes)
            {
                in = in || inClass(c, cls);
            }
            return in != negated;
        }
    };

    // A piece of the pattern, by its position sets.
    struct Node
    {
        bool nullable = true;
        States first;
        States last;
    };

    struct Parser
    {
        const std::wstring& text;
        TopicPattern& out;
        size_t at = 0;

        bool parseWhole(Node& node)
        {
            size_t end = text.size();
            if (at < end && text[at] == L'^')
            {
                ++at;
            }
            if (end > at && text[end - 1] == L'$' && (end < 2 || text[end - 2] != L'\\'))
            {
                --end;
            }
            m_end = end;
            return parseAlternation(node) && at == m_end;
        }

        bool parseAlternation(Node& node)
        {
            if (!parseSequence(node))
            {
                return false;
            }
            while (at < m_end && text[at] == L'|')
            {
                ++at;
                Node other;
                if (!parseSequence(other))
                {
                    return false;
                }
                node.nullable = node.nullable || other.nullable;
                node.first |= other.first;
                node.last |= other.last;
            }
            return true;
        }

        bool parseSequence(Node& node)
        {
            node = Node();
            while (at < m_end && text[at] != L'|' && text[at] != L')')
            {
                Node piece;
                if (!parseRepeat(piece))
                {
                    return false;
                }
                // Concatenation: what ends the sequence so far is followed by what starts the piece.
                for (size_t p = node.last._Find_first(); p < node.last.size(); p = node.last._Find_next(p))
                {
                    out.m_follow[p] |= piece.first;
                }
                if (node.nullable)
                {
                    node.first |= piece.first;
                }
                node.last = piece.nullable ? (node.last | piece.last) : piece.last;
                node.nullable = node.nullable && piece.nullable;
            }
            return true;
        }

        bool parseRepeat(Node& node)
        {
            if (!parseAtom(node))
            {
                return false;
            }
            if (at >= m_end)
            {
                return true;
            }
            const wchar_t q = text[at];
            if (q != L'*' && q != L'+' && q != L'?')
            {
                return true;
            }
            ++at;
            if (at < m_end && text[at] == L'?')
            {
                ++at; // lazy: the same whole names match
            }
            if (q == L'*' || q == L'+')
            {
                for (size_t p = node.last._Find_first(); p < node.last.size(); p = node.last._Find_next(p))
                {
                    out.m_follow[p] |= node.first;
                }
            }
            if (q == L'*' || q == L'?')
            {
                node.nullable = true;
            }
            return true;
        }

        bool parseAtom(Node& node)
        {
            const wchar_t c = text[at];
            if (c == L'(')
            {
                ++at;
                if (!parseAlternation(node) || at >= m_end || text[at] != L')')
                {
                    return false;
                }
                ++at;
                return true;
            }
            CharSet set;
            if (c == L'.')
            {
                ++at;
                set.classes = L".";
            }
            else if (c == L'[')
            {
                ++at;
                if (!parseClass(set))
                {
                    return false;
                }
            }
            else if (c == L'\\')
            {
                ++at;
                wchar_t literal = 0;
                wchar_t cls = 0;
                if (!parseEscape(literal, cls))
                {
                    return false;
                }
                if (cls != 0)
                {
                    set.classes.assign(1, cls);
                }
                else
                {
                    set.ranges.emplace_back(literal, literal);
                }
            }
            else if (c == L'*' || c == L'+' || c == L'?' || c == L'^' || c == L'$' || c == L'{' ||
                     c == L')' || c == L'|')
            {
                return false;
            }
            else
            {
                ++at;
                set.ranges.emplace_back(c, c);
            }
            return position(std::move(set), node);
        }

        // After "[": up to and including "]".
        bool parseClass(CharSet& set)
        {
            if (at < m_end && text[at] == L'^')
            {
                set.negated = true;
                ++at;
            }
            while (at < m_end && text[at] != L']')
            {
                wchar_t low = 0;
                wchar_t cls = 0;
                if (!classAtom(low, cls))
                {
                    return false;
                }
                if (cls != 0)
                {
                    set.classes.push_back(cls);
                    continue;
                }
                wchar_t high = low;
                if (at + 1 < m_end && text[at] == L'-' && text[at + 1] != L']')
                {
                    ++at;
                    wchar_t highClass = 0;
                    if (!classAtom(high, highClass) || highClass != 0 || high < low)
                    {
                        return false;
                    }
                }
                set.ranges.emplace_back(low, high);
            }
            if (at >= m_end)
            {
                return false;
            }
            ++at; // "]"
            return true;
        }

        bool classAtom(wchar_t& literal, wchar_t& cls)
        {
            const wchar_t c = text[at++];
            if (c != L'\\')
            {
                literal = c;
                return true;
            }
            return parseEscape(literal, cls);
        }

        // After a backslash: one literal character, or a class letter in `cls`.
        bool parseEscape(wchar_t& literal, wchar_t& cls)
        {
            if (at >= m_end)
            {
                return false;
            }
            const wchar_t c = text[at++];
            switch (c)
            {
            case L'd':
            case L'D':
            case L'w':
            case L'W':
            case L's':
            case L'S':
                cls = c;
                return true;
            case L't':
                literal = L'\t';
                return true;
            case L'n':
                literal = L'\n';
                return true;
            case L'r':
                literal = L'\r';
                return true;
            case L'f':
                literal = L'\f';
                return true;
            case L'v':
                literal = L'\v';
                return true;
            case L'0':
                literal = 0;
                return true;
            case L'x':
                return hex(2, literal);
            case L'u':
                return hex(4, literal);
            default:
                if (std::iswalnum(static_cast<wint_t>(c)) || c > 0x7F)
                {
                    return false; // \b, \B, \c and the like: not taken
                }
                literal = c;
                return true;
            }
        }

        bool hex(int digits, wchar_t& value)
        {
            unsigned v = 0;
            for (int i = 0; i < digits; ++i)
            {
                if (at >= m_end || !std::iswxdigit(static_cast<wint_t>(text[at])))
                {
                    return false;
                }
                const wchar_t d = text[at++];
                v = v * 16 + static_cast<unsigned>(d <= L'9' ? d - L'0' : (d | 0x20) - L'a' + 10);
            }
            value = static_cast<wchar_t>(v);
            return true;
        }

        bool position(CharSet set, Node& node)
        {
            const size_t p = out.m_sets.size();
            if (p >= kMaxPatternLength)
            {
                return false;
            }
            out.m_sets.push_back(std::move(set));
            out.m_follow.emplace_back();
            node.nullable = false;
            node.first.reset();
            node.first.set(p);
            node.last = node.first;
            return true;
        }

        size_t m_end = 0;
    };

    TopicPattern() = default;

    void buildAsciiMasks()
    {
        for (wchar_t c = 0; c < 128; ++c)
        {
            m_ascii[c] = slowMask(c);
        }
    }

    States slowMask(wchar_t c) const
    {
        States mask;
        for (size_t p = 0; p < m_sets.size(); ++p)
        {
            if (m_sets[p].accepts(c))
            {
                mask.set(p);
            }
        }
        return mask;
    }

    States maskOf(wchar_t c) const { return c < 128 ? m_ascii[c] : slowMask(c); }

    std::vector<CharSet> m_sets;  // per position
    std::vector<States> m_follow; // per position: the positions that may come next
    States m_first;
    States m_last;
    bool m_nullable = false;
    States m_ascii[128];
};

} // namespace bushub
