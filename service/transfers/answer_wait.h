#pragma once
// Whether a relay download's sender looks for the server's answer to a package before it
// sleeps. On a near road the answer comes within some tens of microseconds, sooner than a
// thread is put to sleep and woken again, so looking pays while another processor runs the
// server meanwhile. It does not when the server needs this very processor (a busy machine):
// every look then hands the processor over, and the server, finding no package waiting when it
// is done, sleeps and must be woken for each package. A thread that sleeps at once lets the
// server's answer wake it and the two take turns on one processor without either sleeping in
// between. So looking stops after an answer that came only once this thread gave its processor
// up, and after one that came late (a far road); it is tried again after some packages.
class CAnswerLook {
 public:
  static constexpr int kRestPackages = 64;  // answers slept for before looking is tried again

  explicit CAnswerLook(bool otherProcessors) : m_may(otherProcessors), m_look(otherProcessors) {}

  bool Look() const { return m_look; }

  // After each answer: whether it came within the look, and whether this thread gave its
  // processor to another thread while it looked.
  void Answered(bool soon, bool gaveProcessor) {
    if (!m_may) return;
    if (m_look && gaveProcessor) {
      m_look = false;
      m_rest = kRestPackages;
      return;
    }
    if (m_rest > 0) {
      --m_rest;
      return;
    }
    m_look = soon;
  }

 private:
  bool m_may;   // more than one processor
  bool m_look;  // look for the next answer first
  int m_rest = 0;
};
