// Placeholder for the dense symmetric packed matrix, so that classes derived
// from Mtx can be built before it lands; replaced by the real class.
#ifndef ZK_DSYM_H
#define ZK_DSYM_H

#include "mtx.h"

template <typename T>
class Dsym : public Mtx<T> {};

template <typename T>
Dsym<T> Mtx<T>::aBei(double, double) {
  return Dsym<T>();
}

#endif
