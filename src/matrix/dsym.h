// PLACEHOLDER: stands in for the dense symmetric packed matrix until its real
// header lands; only what the base interface needs to compile.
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
