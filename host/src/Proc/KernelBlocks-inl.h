// Per-instruction-set pieces shared by the colour kernels: vectors of at most
// two 128-bit blocks, and a saturating pack of 16-bit lanes into bytes that
// works per block, as the byte interleaves do, so that bytes widened with
// InterleaveLower/Upper and packed back come out in their own order. Included
// by a kernel's per-target part (between HWY_BEFORE_NAMESPACE and
// HWY_AFTER_NAMESPACE), once per target, as Highway's -inl headers are.
// Where Highway has no operation for a step, x86's own instruction does it
// and a generic form serves the other targets.
#if defined(ZOLVANE_KERNEL_BLOCKS_INL_H) == defined(HWY_TARGET_TOGGLE)
#ifdef ZOLVANE_KERNEL_BLOCKS_INL_H
#undef ZOLVANE_KERNEL_BLOCKS_INL_H
#else
#define ZOLVANE_KERNEL_BLOCKS_INL_H
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace Zolvane::Proc::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
inline constexpr std::size_t kVectorBytes = 32;
#else
inline constexpr std::size_t kVectorBytes = 16;
#endif
using D8 = hn::CappedTag<std::uint8_t, kVectorBytes>;
using D16 = hn::Repartition<std::uint16_t, D8>;
using DI16 = hn::Repartition<std::int16_t, D8>;
using V8 = hn::Vec<D8>;
using V16 = hn::Vec<D16>;
using VI16 = hn::Vec<DI16>;
using DI32 = hn::Repartition<std::int32_t, D8>;
using VI32 = hn::Vec<DI32>;

// Two vectors of 16-bit lanes into one of bytes, saturated, per block: the
// lower half of each block from lo, the upper from hi.
HWY_INLINE V8 PackBlocks(VI16 lo, VI16 hi) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    return V8{_mm256_packus_epi16(lo.raw, hi.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    return V8{_mm_packus_epi16(lo.raw, hi.raw)};
#else
    const hn::Half<D8> dh8;
    return hn::Combine(D8(), hn::DemoteTo(dh8, hi), hn::DemoteTo(dh8, lo));
#endif
}

// The same for 32-bit lanes into 16-bit lanes.
HWY_INLINE VI16 PackBlocks(VI32 lo, VI32 hi) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    return hn::ReorderDemote2To(DI16(), lo, hi);
#else
    const hn::Half<DI16> dh16;
    return hn::Combine(DI16(), hn::DemoteTo(dh16, hi), hn::DemoteTo(dh16, lo));
#endif
}

// The bytes widened to 16 bits, per block: lo the lower half of each block,
// hi the upper; High puts each byte in the high half of its lane.
HWY_INLINE void Widen(V8 bytes, V16& lo, V16& hi) {
    const D8 d8;
    lo = hn::BitCast(D16(), hn::InterleaveLower(d8, bytes, hn::Zero(d8)));
    hi = hn::BitCast(D16(), hn::InterleaveUpper(d8, bytes, hn::Zero(d8)));
}
HWY_INLINE void WidenHigh(V8 bytes, V16& lo, V16& hi) {
    const D8 d8;
    lo = hn::BitCast(D16(), hn::InterleaveLower(d8, hn::Zero(d8), bytes));
    hi = hn::BitCast(D16(), hn::InterleaveUpper(d8, hn::Zero(d8), bytes));
}
// The sums of each pair of neighbouring bytes, as 16-bit lanes in the
// bytes' order.
HWY_INLINE VI16 PairSums(V8 bytes) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    return VI16{_mm256_maddubs_epi16(bytes.raw, _mm256_set1_epi8(1))};
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    return VI16{_mm_maddubs_epi16(bytes.raw, _mm_set1_epi8(1))};
#else
    V16 lo, hi;
    Widen(bytes, lo, hi);
    const DI32 di32;
    const VI16 ones = hn::Set(DI16(), 1);
    const auto pairs = [&](V16 v) {
        VI32 odd = hn::Zero(di32);
        const VI32 even =
            hn::ReorderWidenMulAccumulate(di32, hn::BitCast(DI16(), v), ones, hn::Zero(di32), odd);
        return hn::RearrangeToOddPlusEven(even, odd);
    };
    return PackBlocks(pairs(lo), pairs(hi));
#endif
}
#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace Zolvane::Proc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // ZOLVANE_KERNEL_BLOCKS_INL_H
