/*
 * Draws text onto the canvas through a scratch bitmap, and keeps each rendering so a repeated text
 * is copied back instead of laid out again. When frames are recorded, textPixels only writes the
 * call down. Otherwise it makes sure the scratch bitmap is big enough. It then restores a kept
 * rendering into it or renders anew through renderText, and ORs only the inked rectangle onto the
 * canvas. KeepInk trims a rendering to its ink and clears its alpha, and RestoreInk writes it back
 * at the same offsets. keepText bounds the cache by bytes. The scratch context, bitmap and font
 * are made on first use by reserveTextBitmap and freed together by releaseTextBitmap.
 */
#include "api/ui/GraphicsText.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "api/ui/Graphics.h"
#include "api/ui/PixelBitmap.h"
#include "api/ui/PixelRect.h"
#include "api/win/gdi32.h"
#include "api/win/user32.h"

namespace tessel {

namespace {

constexpr std::uint32_t kSrcPaint = 0x00EE0086;
constexpr std::int32_t kDefaultGuiFont = 17;
constexpr std::int32_t kTransparentBackground = 1;
constexpr std::uint32_t kWhite = 0x00FFFFFF;

} // namespace

std::size_t TextKeyHash::operator()(const TextKey& key) const {
    std::size_t hash = std::hash<UTF16Text>{}(key.Text);
    // Width and height are cast to unsigned so negative sizes still hash; each part is mixed into
    // the text's hash in turn.
    for (const std::uint32_t part : {static_cast<std::uint32_t>(key.Width),
                                     static_cast<std::uint32_t>(key.Height), key.Format}) {
        hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

std::size_t KeptTextBytes(const KeptText& kept) {
    // Pixel bytes plus the entry's own size. Example: ink 12x2 gives 12*4*2 = 96 bytes plus
    // sizeof(KeptText).
    return kept.Pixels.size() + sizeof(KeptText);
}

KeptText KeepInk(std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                 std::int32_t height) {
    KeptText kept;
    // Starts inverted (left at width, right at 0), so the first inked pixel sets all four edges.
    kept.Ink = {width, height, 0, 0};
    for (std::int32_t row = 0; row < height; ++row) {
        std::uint8_t* line = pixels + stride * static_cast<std::size_t>(row);
        for (std::int32_t column = 0; column < width; ++column) {
            std::uint8_t* pixel = line + static_cast<std::size_t>(column) * 4;
            pixel[3] = 0;
            // A pixel counts as ink when any colour byte is nonzero; alpha was just cleared and is
            // not looked at.
            if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0) {
                kept.Ink = {std::min(kept.Ink.Left, column), std::min(kept.Ink.Top, row),
                            std::max(kept.Ink.Right, column + 1),
                            std::max(kept.Ink.Bottom, row + 1)};
            }
        }
    }
    if (IsEmptyRect(kept.Ink)) {
        // With no ink the inverted rectangle would give a negative width, and so a huge byte count
        // below; zeroing it keeps zero bytes. Example: ink only in columns 2 to 4 of rows 1 to 2
        // gives {2,1,5,3}, 12 bytes a row, 24 in all.
        kept.Ink = {};
    }
    // Only the inked part is kept, and drawn: the rest of a label's box is 0,
    // which the OR onto the canvas leaves as it is. A list's text is a
    // fraction of its box, the more so at larger scales.
    const std::size_t inkBytes = static_cast<std::size_t>(kept.Ink.Right - kept.Ink.Left) * 4;
    const std::int32_t inkRows = kept.Ink.Bottom - kept.Ink.Top;
    kept.Pixels.resize(inkBytes * static_cast<std::size_t>(inkRows));
    for (std::int32_t row = 0; row < inkRows; ++row) {
        std::memcpy(kept.Pixels.data() + inkBytes * static_cast<std::size_t>(row),
                    pixels + stride * static_cast<std::size_t>(kept.Ink.Top + row) +
                        static_cast<std::size_t>(kept.Ink.Left) * 4,
                    inkBytes);
    }
    return kept;
}

void RestoreInk(const KeptText& kept, std::uint8_t* pixels, std::size_t stride) {
    const std::size_t inkBytes = static_cast<std::size_t>(kept.Ink.Right - kept.Ink.Left) * 4;
    // Only the ink rows and columns are written; scratch pixels around them keep what an earlier
    // text left, which the blit below never reads.
    for (std::int32_t row = 0; row < kept.Ink.Bottom - kept.Ink.Top; ++row) {
        std::memcpy(pixels + stride * static_cast<std::size_t>(kept.Ink.Top + row) +
                        static_cast<std::size_t>(kept.Ink.Left) * 4,
                    kept.Pixels.data() + inkBytes * static_cast<std::size_t>(row), inkBytes);
    }
}

void Graphics::DrawTextAlign(std::string_view text, std::int32_t x, std::int32_t y,
                             std::int32_t width, std::int32_t height, std::uint32_t format) {
    // Scales the logical rectangle to pixels first, so recorded text calls are in pixels like
    // every other DrawCall.
    const RECT r = scaleRect(x, y, width, height);
    textPixels(text, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, format);
}

void Graphics::textPixels(std::string_view text, std::int32_t x, std::int32_t y, std::int32_t width,
                          std::int32_t height, std::uint32_t format) {
    // A call clipped away entirely is neither recorded nor drawn.
    if (isClippedAway(x, y, width, height)) {
        return;
    }
    if (mRecordFrames) {
        DrawCall c{};
        c.What = DrawCall::Kind::Text;
        c.X = x;
        c.Y = y;
        c.Width = width;
        c.Height = height;
        c.Format = format;
        c.Text = text;
        record(std::move(c));
        return;
    }
    // The key is built before reserving, because the bitmap may grow but the key depends only on
    // the call.
    TextKey key{Text(text), width, height, format};
    if (!reserveTextBitmap(width, height)) {
        return;
    }
    // Earlier drawing may still be queued on the scratch bitmap.
    GdiFlush();
    RECT ink{};
    const auto kept = mTextCache.find(key);
    if (kept != mTextCache.end()) {
        // Rows are mTextSize.CX * 4 bytes apart: the scratch bitmap is 32-bit and as wide as its
        // largest text so far.
        RestoreInk(kept->second, mTextPixels, static_cast<std::size_t>(mTextSize.CX) * 4);
        ink = kept->second.Ink;
    } else {
        ink = renderText(std::move(key));
    }
    if (!IsEmptyRect(ink)) {
        // Only the ink rectangle is copied, placed at its offset inside the text's box.
        BitBlt(mCanvasDC, x + ink.Left, y + ink.Top, ink.Right - ink.Left, ink.Bottom - ink.Top,
               mTextDC, ink.Left, ink.Top, kSrcPaint);
    }
}

RECT Graphics::renderText(TextKey key) {
    const std::size_t stride = static_cast<std::size_t>(mTextSize.CX) * 4;
    // The OR onto the canvas adds these colours to it: what an earlier text
    // left in the scratch bitmap must go first.
    for (std::int32_t row = 0; row < key.Height; ++row) {
        // Clears just the width x height corner that this text uses.
        std::memset(mTextPixels + stride * static_cast<std::size_t>(row), 0,
                    static_cast<std::size_t>(key.Width) * 4);
    }
    RECT rect{0, 0, key.Width, key.Height};
    // A length of -1 makes the text output read up to the terminating null.
    DrawTextEx(mTextDC, key.Text.data(), -1, &rect, key.Format, nullptr);
    // The OR must leave the canvas's alpha alone, so the text bitmap's alpha
    // bytes have to be 0 whatever the text output wrote into them.
    GdiFlush();
    // KeepInk also zeroes the alpha bytes in the scratch bitmap itself, before the caller blits
    // from it.
    KeptText kept = KeepInk(mTextPixels, stride, key.Width, key.Height);
    const RECT ink = kept.Ink;
    keepText(std::move(key), std::move(kept));
    return ink;
}

void Graphics::keepText(TextKey key, KeptText kept) {
    const std::size_t bytes = KeptTextBytes(kept);
    // The cache is emptied as a whole rather than entry by entry. Example: limit 1000, 300 held,
    // 800 new: cleared, then 800 kept.
    if (mTextCacheBytes + bytes > mTextCacheLimit) {
        mTextCache.clear();
        mTextCacheBytes = 0;
    }
    // A rendering larger than the whole limit is drawn but never kept.
    if (bytes <= mTextCacheLimit) {
        mTextCacheBytes += bytes;
        mTextCache.emplace(std::move(key), std::move(kept));
    }
}

void Graphics::dropKeptTexts() {
    mTextCache.clear();
    mTextCacheBytes = 0;
}

void Graphics::rescaleTextFont() {
    if (mTextFont != nullptr) {
        if (mTextDC != nullptr) {
            // The stock font is selected first, because a font still selected into a context must
            // not be deleted.
            SelectObject(mTextDC, GetStockObject(kDefaultGuiFont));
        }
        DeleteObject(mTextFont);
        mTextFont = nullptr;
    }
    // Without a context, the font is made later with the context, at the scale current then.
    if (mTextDC != nullptr) {
        mTextFont =
            CreateFontLike(GetStockObject(kDefaultGuiFont), ScaleLength(mScale, TextPixelHeight));
        if (mTextFont != nullptr) {
            SelectObject(mTextDC, mTextFont);
        }
    }
}

bool Graphics::reserveTextBitmap(std::int32_t width, std::int32_t height) {
    if (mTextDC == nullptr) {
        mTextDC = CreateCompatibleDC(mHDC);
        if (mTextDC == nullptr) {
            return false;
        }
        mTextFont =
            CreateFontLike(GetStockObject(kDefaultGuiFont), ScaleLength(mScale, TextPixelHeight));
        SelectObject(mTextDC, mTextFont != nullptr ? mTextFont : GetStockObject(kDefaultGuiFont));
        SetBkMode(mTextDC, kTransparentBackground);
        SetTextColor(mTextDC, kWhite);
    }
    if (mTextBitmap != nullptr && width <= mTextSize.CX && height <= mTextSize.CY) {
        return true;
    }
    // The bitmap only grows, in each direction separately. Example: 200x20 held, 100x40 asked
    // gives 200x40.
    const SIZE size{std::max(width, mTextSize.CX), std::max(height, mTextSize.CY)};
    std::uint8_t* pixels = nullptr;
    HBITMAP bitmap = CreatePixelBitmap(mHDC, size.CX, size.CY, &pixels);
    // On failure the old bitmap and its pixels stay in use.
    if (bitmap == nullptr || pixels == nullptr) {
        if (bitmap != nullptr) {
            DeleteObject(bitmap);
        }
        return false;
    }
    // The new bitmap is selected before the old one is deleted, which it can only be once no
    // longer selected.
    SelectObject(mTextDC, bitmap);
    if (mTextBitmap != nullptr) {
        DeleteObject(mTextBitmap);
    }
    mTextBitmap = bitmap;
    mTextPixels = pixels;
    mTextSize = size;
    return true;
}

void Graphics::releaseTextBitmap() {
    // The scratch bitmap cannot be taken out of its context: both go, and
    // the font with them; the first text makes them again.
    if (mTextDC != nullptr) {
        DeleteDC(mTextDC);
        mTextDC = nullptr;
    }
    if (mTextBitmap != nullptr) {
        DeleteObject(mTextBitmap);
        mTextBitmap = nullptr;
    }
    if (mTextFont != nullptr) {
        DeleteObject(mTextFont);
        mTextFont = nullptr;
    }
    mTextPixels = nullptr;
    // A zero size makes the next reserve build a bitmap of exactly the size asked for.
    mTextSize = {};
}

} // namespace tessel
