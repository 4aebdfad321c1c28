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
// then a new trial. Where no processor is free for the server when a trial is due, looking
// cannot pay: the trial is skipped (a look that finds its processor wanted only hands it over,
// or burns it while the server waits for another).
#include <cstdint>

class CAnswerLook {
 public:
  static constexpr int kTrialPackages = 32;   // each way, per trial
  static constexpr int kKeptPackages = 1024;  // the faster way, between trials

  explicit CAnswerLook(bool otherProcessors) : m_may(otherProcessors) {}

  bool Look() const {
    return m_may && (m_phase == Phase::kLookTrial || (m_phase == Phase::kKeep && m_keepLooking));
  }

  // Whether a trial is due now (with the next package).
  bool TrialDue() const { return m_may && m_phase == Phase::kLookTrial && m_count == 0; }
  // No processor is free to run the server while this one looks: sleep until the next trial.
  void SkipTrial() {
    m_keepLooking = false;
    Next(Phase::kKeep);
  }

  // After each answer: how long the package took from its send to its answer (any one unit).
  void Answered(uint64_t took) {
    if (!m_may) return;
    ++m_count;
    switch (m_phase) {
      case Phase::kLookTrial:
        m_lookTook += took;
        if (m_count == kTrialPackages) Next(Phase::kSleepTrial);
        return;
      case Phase::kSleepTrial:
        m_sleepTook += took;
        if (m_count == kTrialPackages) {
          // Looking costs a processor: it is kept only when it is clearly faster.
          m_keepLooking = m_lookTook * 10 < m_sleepTook * 9;
          Next(Phase::kKeep);
        }
        return;
      case Phase::kKeep:
        if (m_count == kKeptPackages) {
          m_lookTook = m_sleepTook = 0;
          Next(Phase::kLookTrial);
        }
        return;
    }
  }

 private:
  enum class Phase { kLookTrial, kSleepTrial, kKeep };
  void Next(Phase p) {
    m_phase = p;
    m_count = 0;
  }
  bool m_may;  // more than one processor
  Phase m_phase = Phase::kLookTrial;
  int m_count = 0;  // packages in this phase
  uint64_t m_lookTook = 0, m_sleepTook = 0;
  bool m_keepLooking = false;
};
