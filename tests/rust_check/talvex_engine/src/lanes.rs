//! The lane model of generated code: a lane-varying value is a `WarpValue`
//! of 32 lanes, a set of lanes a `WarpMask`, and the active lanes of a warp
//! live in its `WarpContext`.
use std::ops::{BitAnd, BitAndAssign, BitOr, BitOrAssign, Index, IndexMut, Not, Sub};

pub const WARP_SIZE: usize = 32;

#[derive(Clone, Debug, PartialEq)]
pub struct WarpValue<T>(pub [T; WARP_SIZE]);

impl<T> WarpValue<T> {
    pub fn from_fn(f: impl FnMut(usize) -> T) -> Self {
        WarpValue(std::array::from_fn(f))
    }
    pub fn iter(&self) -> std::slice::Iter<'_, T> {
        self.0.iter()
    }
}

impl<T: Copy> WarpValue<T> {
    /// The value of each lane mapped by `f(lane, value)`.
    pub fn map<U>(&self, mut f: impl FnMut(usize, T) -> U) -> WarpValue<U> {
        WarpValue(std::array::from_fn(|lane| f(lane, self.0[lane])))
    }
    pub fn splat(value: T) -> Self {
        WarpValue([value; WARP_SIZE])
    }
    pub fn from_fn_copy(f: impl FnMut(usize) -> T) -> Self {
        WarpValue(std::array::from_fn(f))
    }
    /// Lane values of the lanes in `mask` from `value`, the others kept.
    pub fn masked_assign(&mut self, mask: WarpMask, value: &WarpValue<T>) {
        for lane in mask {
            self.0[lane] = value.0[lane];
        }
    }
}

impl<T> WarpValue<T> {
    /// The lanes whose value satisfies `predicate` (given the lane and value).
    pub fn to_mask(&self, mut predicate: impl FnMut(usize, &T) -> bool) -> WarpMask {
        WarpMask::from_predicate(|lane| predicate(lane, &self.0[lane]))
    }
}

impl<T> Index<usize> for WarpValue<T> {
    type Output = T;
    fn index(&self, lane: usize) -> &T {
        &self.0[lane]
    }
}

impl<T> IndexMut<usize> for WarpValue<T> {
    fn index_mut(&mut self, lane: usize) -> &mut T {
        &mut self.0[lane]
    }
}

#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash, Default)]
pub struct WarpMask(u32);

impl WarpMask {
    pub const EMPTY: WarpMask = WarpMask(0);
    pub const FULL: WarpMask = WarpMask(u32::MAX);
    pub fn from_bits(bits: u32) -> Self {
        WarpMask(bits)
    }
    pub fn bits(self) -> u32 {
        self.0
    }
    pub fn from_predicate(mut f: impl FnMut(usize) -> bool) -> Self {
        WarpMask((0..WARP_SIZE).filter(|&lane| f(lane)).fold(0, |bits, lane| bits | 1 << lane))
    }
    pub fn single(lane: usize) -> Self {
        WarpMask(1 << lane)
    }
    pub fn is_empty(self) -> bool {
        self.0 == 0
    }
    pub fn contains(self, lane: usize) -> bool {
        self.0 >> lane & 1 == 1
    }
    pub fn first_active(self) -> Option<usize> {
        (self.0 != 0).then(|| self.0.trailing_zeros() as usize)
    }
    pub fn len(self) -> usize {
        self.0.count_ones() as usize
    }
    pub fn iter(self) -> std::vec::IntoIter<usize> {
        self.into_iter()
    }
}

impl IntoIterator for WarpMask {
    type Item = usize;
    type IntoIter = std::vec::IntoIter<usize>;
    fn into_iter(self) -> Self::IntoIter {
        (0..WARP_SIZE).filter(|&lane| self.contains(lane)).collect::<Vec<_>>().into_iter()
    }
}

impl BitAnd for WarpMask {
    type Output = WarpMask;
    fn bitand(self, other: WarpMask) -> WarpMask {
        WarpMask(self.0 & other.0)
    }
}
impl BitOr for WarpMask {
    type Output = WarpMask;
    fn bitor(self, other: WarpMask) -> WarpMask {
        WarpMask(self.0 | other.0)
    }
}
impl Sub for WarpMask {
    type Output = WarpMask;
    fn sub(self, other: WarpMask) -> WarpMask {
        WarpMask(self.0 & !other.0)
    }
}
impl Not for WarpMask {
    type Output = WarpMask;
    fn not(self) -> WarpMask {
        WarpMask(!self.0)
    }
}
impl BitOrAssign for WarpMask {
    fn bitor_assign(&mut self, other: WarpMask) {
        self.0 |= other.0;
    }
}
impl BitAndAssign for WarpMask {
    fn bitand_assign(&mut self, other: WarpMask) {
        self.0 &= other.0;
    }
}

/// One warp's place in the launch and its active lanes.
#[derive(Clone, Copy, Debug, Default)]
pub struct WarpContext {
    active: WarpMask,
}

impl WarpContext {
    pub fn active_mask(&self) -> WarpMask {
        self.active
    }
    pub fn with_active_mask(self, mask: WarpMask) -> WarpContext {
        WarpContext { active: mask }
    }
    pub fn set_active_mask(&mut self, mask: WarpMask) {
        self.active = mask;
    }
    pub fn warp_id_in_cta(&self) -> usize {
        0
    }
    pub fn cluster_id(&self) -> usize {
        0
    }
    pub fn cta_id_in_cluster(&self) -> usize {
        0
    }
    pub fn global_cta_id(&self) -> usize {
        0
    }
    pub fn topology(&self) -> crate::runtime::LaunchTopology {
        unimplemented!()
    }
}
