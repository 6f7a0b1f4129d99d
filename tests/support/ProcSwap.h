#pragma once
// Puts a fake into one slot of a binding table for the life of the object, so
// that a test can answer a platform call (a message box, the cursor position)
// and see its arguments. The slot gets its old value back afterwards.

template <class F> class ProcSwap {
public:
    ProcSwap(F& slot, F fake) : mSlot(slot), mOld(slot) { slot = fake; }
    ~ProcSwap() { mSlot = mOld; }
    ProcSwap(const ProcSwap&) = delete;
    ProcSwap& operator=(const ProcSwap&) = delete;

private:
    F& mSlot;
    F mOld;
};
