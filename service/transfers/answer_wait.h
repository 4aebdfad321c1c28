#pragma once
// Whether a relay download's sender looks for the server's answer to a package before it
// sleeps. On a near road the answer comes within some tens of microseconds, sooner than a
// thread is put to sleep and woken again on a quiet machine, so looking pays while another
// processor runs the server meanwhile. On a busy machine it does not: the server then needs this
// very processor, every look hands it over, and the server, finding no package waiting when it
// is done, sleeps and must be woken for each package; a sender that sleeps at once is woken by
// the answer and the two take turns without the server sleeping. On a far road looking only
// burns the processor. Which way is faster is measured, not guessed: a trial of some packages
// each way, then the faster way (sleeping unless looking is clearly faster) for many packages,
// then a new trial.
// What is measured is a package's whole turn, from its send to the next package's send: the
// processor time that looking burns comes back as preemptions after the answer, outside the
// wait for it. Sleeping is tried first, and the look trial ends as soon as looking can no longer
// win: on a busy machine the trial costs little more than its sleeping half. Where no processor
// is free for the server when the look trial is due, looking cannot pay and it is skipped.
#include <cstdint>

class CAnswerLook {
 public:
  static constexpr int kTrialPackages = 32;   // each way, per trial
  static constexpr int kKeptPackages = 1024;  // the faster way, between trials

  explicit CAnswerLook(bool otherProcessors) : m_may(otherProcessors) {}

  bool Look() const {
    return m_may && (m_phase == Phase::kLookTrial || (m_phase == Phase::kKeep && m_keepLooking));
  }

  // Whether the look trial is due now (with the next package).
  bool LookTrialDue() const { return m_may && m_phase == Phase::kLookTrial && m_count == 0; }
  // No processor is free to run the server while this one looks: sleep until the next trial.
  void SkipLookTrial() {
    m_keepLooking = false;
    Next(Phase::kKeep);
  }

  // After each package: its whole turn (any one unit).
  void Answered(uint64_t took) {
    if (!m_may) return;
    ++m_count;
    switch (m_phase) {
      case Phase::kSleepTrial:
        m_sleepTook += took;
        if (m_count == kTrialPackages) Next(Phase::kLookTrial);
        return;
      case Phase::kLookTrial:
        m_lookTook += took;
        // Looking costs a processor: it is kept only when it is clearly faster.
        if (!LookingMayWin()) {
          m_keepLooking = false;
          Next(Phase::kKeep);
        } else if (m_count == kTrialPackages) {
          m_keepLooking = true;
          Next(Phase::kKeep);
        }
        return;
      case Phase::kKeep:
        if (m_count == kKeptPackages) {
          m_lookTook = m_sleepTook = 0;
          Next(Phase::kSleepTrial);
        }
        return;
    }
  }

 private:
  enum class Phase { kSleepTrial, kLookTrial, kKeep };
  bool LookingMayWin() const { return m_lookTook * 10 < m_sleepTook * 9; }
  void Next(Phase p) {
    m_phase = p;
    m_count = 0;
  }
  bool m_may;  // more than one processor
  Phase m_phase = Phase::kSleepTrial;
  int m_count = 0;  // packages in this phase
  uint64_t m_lookTook = 0, m_sleepTook = 0;
  bool m_keepLooking = false;
};
