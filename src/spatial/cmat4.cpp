#include "spatial/cmat4.h"

// Plain scalar kernels: the same operations in the same order on every
// target, so results agree to the bit between x86_64 and ARM.
#define EIGEN_DONT_VECTORIZE
#define EIGEN_NO_MALLOC
#include <Eigen/Core>
#include <Eigen/LU>

namespace ovu {
namespace {

using Real4 = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;
// The real or the imaginary parts of a row-by-row complex matrix, in place.
using PartView = Eigen::Map<Real4, Eigen::Unaligned, Eigen::Stride<8, 2>>;
using ConstPartView = Eigen::Map<const Real4, Eigen::Unaligned, Eigen::Stride<8, 2>>;

ConstPartView real_part(const CMat4* m) { return ConstPartView(&m->e[0].re); }
ConstPartView imag_part(const CMat4* m) { return ConstPartView(&m->e[0].im); }
PartView real_part(CMat4* m) { return PartView(&m->e[0].re); }
PartView imag_part(CMat4* m) { return PartView(&m->e[0].im); }

}  // namespace

// The products are evaluated coefficient by coefficient (each a pairwise
// sum of four products), inline and without temporaries.
void cmat4_mul(const CMat4* a, const CMat4* b, CMat4* c) {
    const Real4 rr = real_part(a).lazyProduct(real_part(b));
    const Real4 ii = imag_part(a).lazyProduct(imag_part(b));
    const Real4 ri = real_part(a).lazyProduct(imag_part(b));
    const Real4 ir = imag_part(a).lazyProduct(real_part(b));
    real_part(c) = rr - ii;
    imag_part(c) = ir + ri;
}

void cmat4_inv(const CMat4* m, CMat4* out) {
    const Real4 a = real_part(m);
    const Real4 b = imag_part(m);
    const Real4 a_inv = a.inverse();
    const Real4 t = b.lazyProduct(a_inv);
    const Real4 tb = t.lazyProduct(b);
    const Real4 x = (a + tb).eval().inverse();
    const Real4 xt = x.lazyProduct(t);
    real_part(out) = x;
    imag_part(out) = -xt;
}

}  // namespace ovu
