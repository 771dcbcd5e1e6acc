// The work of the mask matcher. A mask with many stars over a long name made the plain
// recursion try every way of placing the stars (name-length^stars tries); now each star
// remembers from where it failed and tries each place of the name at most once. Its answers
// must stay exactly those of the plain recursion, start positions and the two whole masks
// included, and its work must stay within a small multiple of name length x mask length.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/AbUtils.h"

namespace {

// The matching rule tried the plain way, every place of every star; the oracle for the
// answers. Only run on texts short enough for its exponential worst case.
bool PlainMatch(const std::string& Str, int32_t S, const std::string& Mask, int32_t M) {
    const int32_t LS = int32_t(Str.size());
    const int32_t LM = int32_t(Mask.size());
    if (LS == 0) return LM == 0;
    if (M == 1 && (Mask == "*.*" || Mask == "*")) return true;
    if (LM == 0) return S == LS + 1;
    for (;;) {
        if (S > LS && M > LM) return true;
        if (M > LM) return false;
        const char MC = Mask[size_t(M - 1)];
        if (MC == '*') {
            if (M == LM) return true;
            for (int32_t P = S; P <= LS + 1; ++P)
                if (PlainMatch(Str, P, Mask, M + 1)) return true;
            return false;
        }
        if (S > LS) return false;
        if (MC != '?' && MC != Str[size_t(S - 1)]) return false;
        ++S;
        ++M;
    }
}

// Every text of up to MaxLength characters over Alphabet.
std::vector<std::string> AllTexts(const std::string& Alphabet, size_t MaxLength) {
    std::vector<std::string> Texts{""};
    for (size_t Begin = 0; Begin < Texts.size(); ++Begin) {
        if (Texts[Begin].size() == MaxLength) continue;
        for (char C : Alphabet) Texts.push_back(Texts[Begin] + C);
    }
    return Texts;
}

}  // namespace

// Against the plain recursion: every mask of up to six characters over A, B, '*', '?' and
// every name of up to seven over A and B, from the start; then shorter ones from every start
// position of both (one beyond the end included, and one further), the dot and the two whole
// masks among them.
TEST(MaskWork, AnswersAreThoseOfThePlainRecursion) {
    int64_t Differences = 0;
    auto Compare = [&](const std::string& Name, int32_t S, const std::string& Mask, int32_t M) {
        if (MatchWildcard(Name, S, Mask, M) != PlainMatch(Name, S, Mask, M) && ++Differences <= 10)
            ADD_FAILURE() << "'" << Name << "' from " << S << " against '" << Mask << "' from " << M;
    };
    const std::vector<std::string> Names = AllTexts("AB", 7);
    for (const std::string& Mask : AllTexts("AB*?", 6))
        for (const std::string& Name : Names) Compare(Name, 1, Mask, 1);

    std::vector<std::string> Masks = AllTexts("A.*?", 4);
    Masks.push_back("*.*");
    for (const std::string& Mask : Masks)
        for (const std::string& Name : AllTexts("A.", 4))
            for (int32_t S = 1; S <= int32_t(Name.size()) + 2; ++S)
                for (int32_t M = 1; M <= int32_t(Mask.size()) + 2; ++M) Compare(Name, S, Mask, M);
    EXPECT_EQ(Differences, 0);
}

// Masks that made the plain recursion run (practically) forever: the answer is right and the
// work, counted in steps, stays below 3 x (name + 2) x (mask + 2), where the plain recursion
// would need more steps than fit in 64 bits.
TEST(MaskWork, HostileMasksTakePolynomialWork) {
    const std::string As(300, 'A');
    struct TCase {
        const char* Label;
        std::string Name;
        std::string Mask;
        bool Match;
    };
    const TCase Cases[] = {
        {"stars and A's, a B that is never there", As, "*A*A*A*A*A*A*A*A*A*A*B", false},
        {"the same, the B at the end", As + "B", "*A*A*A*A*A*A*A*A*A*A*B", true},
        {"question marks between stars", As, "*?*?*?*?*?*?*?*?*?*?*B", false},
        {"a run of stars", As, std::string(40, '*') + "B", false},
        {"alternating text", std::string(150, 'A') + std::string(150, 'B'), "*AB*BA*AB*BA*AB*BA*C", false},
        {"a long name, many stars, a match", As + ".TXT", "*A*A*A*A*A*A*A*A*.TXT", true},
        // Found by fuzzing: a second per match over 31 letters.
        {"runs of stars, a character never there", std::string(31, 'A'), "*****A**A(A*A*A*A*A*B", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TAbWildcardMatcher Matcher(C.Name, C.Mask);
        EXPECT_EQ(Matcher.Match(1, 1), C.Match);
        const int64_t LS = int64_t(C.Name.size()), LM = int64_t(C.Mask.size());
        EXPECT_GT(Matcher.Steps(), 0);
        EXPECT_LE(Matcher.Steps(), 3 * (LS + 2) * (LM + 2));
        // MatchesMask goes the same way (upper-casing and splitting change nothing here).
        EXPECT_EQ(MatchesMask(C.Name, C.Mask), C.Match);
    }
}
