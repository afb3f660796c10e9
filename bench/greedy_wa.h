// The analytical write amplification of greedy cleaning under uniform
// random writes at spare fraction rho, the reference the log's measured
// figure is set against: with a = 1 + rho, a / (a + W0(-a e^-a)).
#pragma once

#include <cmath>

namespace greedy_wa {

inline double lambert_w0(double x)
{
    // Halley's iteration from a start that holds near the branch point.
    double w = x < -0.25 ? -1.0 + std::sqrt(2.0 * (1.0 + std::exp(1.0) * x)) : x;
    for (int i = 0; i < 100; i++) {
        const double e = std::exp(w);
        const double f = w * e - x;
        const double next = w - f / (e * (w + 1) - (w + 2) * f / (2 * w + 2));
        if (std::fabs(next - w) < 1e-15)
            return next;
        w = next;
    }
    return w;
}

inline double wa_reference(double rho)
{
    const double a = 1.0 + rho;
    return a / (a + lambert_w0(-a * std::exp(-a)));
}

} // namespace greedy_wa
