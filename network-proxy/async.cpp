#include "network-proxy/async.h"

#include <random>

namespace quillmere::network_proxy::detail {

std::vector<std::size_t> random_order(std::size_t n) {
  // Fairness only: a fast generator, seeded once per thread.
  thread_local std::minstd_rand random(std::random_device{}());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

}  // namespace quillmere::network_proxy::detail
