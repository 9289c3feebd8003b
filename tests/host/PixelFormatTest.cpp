#include "Zolvane/Proc/PixelFormat.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

std::string Printed(PixFmt format) {
    std::ostringstream out;
    out << format;
    return out.str();
}

TEST(PixFmtTest, NamesAreLibavutilsAndReadBack) {
    struct Case {
        PixFmt format;
        const char* name;
    };
    const Case cases[] = {
        {PixFmt::Yuv420p, "yuv420p"}, {PixFmt::Nv12, "nv12"},   {PixFmt::Yuvj420p, "yuvj420p"},
        {PixFmt::Rgb24, "rgb24"},     {PixFmt::Argb, "argb"},   {PixFmt::Rgba, "rgba"},
        {PixFmt::Pal8, "pal8"},       {PixFmt::Gbrap, "gbrap"}, {PixFmt::Xrgb, "0rgb"},
        {PixFmt::Xbgr, "0bgr"},       {PixFmt::Bgr0, "bgr0"},   {PixFmt::Yuvj411p, "yuvj411p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixFmtName(c.format), c.name);
        EXPECT_EQ(PixFmtFromName(c.name), c.format);
    }
    for (PixFmt format : NamedPixFmts()) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_TRUE(IsKnownPixFmt(format));
        EXPECT_EQ(PixFmtFromName(PixFmtName(format)), format);
    }
}

TEST(PixFmtTest, PrintsNameAndNumber) {
    EXPECT_EQ(Printed(PixFmt::Rgba), "rgba(26)");
    EXPECT_EQ(Printed(PixFmt::Yuv420p), "yuv420p(0)");
    EXPECT_EQ(Printed(PixFmt{9999}), "unknown(9999)");
    EXPECT_EQ(Printed(PixFmt{-1}), "unknown(-1)");
}

TEST(PixFmtTest, UnknownValuesAndNamesAreNotFormats) {
    for (PixFmt format : {PixFmt{-1}, PixFmt{-1000}, PixFmt{9999}, PixFmt{0x7fffffff}}) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_FALSE(IsKnownPixFmt(format));
        EXPECT_EQ(PixFmtName(format), "unknown");
    }
    for (const char* name : {"", "none", "RGBA", "rgba ", "no such format"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PixFmtFromName(name), std::nullopt);
    }
}

}  // namespace
}  // namespace Zolvane::Proc
