/*
 * The locking and wake-up protocol of the bridge stream, as
 * Proc/Filters/Ferrolink/FerrolinkVideo.cpp implements it and as the
 * protocol block at the top of that file states it.
 *
 * When the code's protocol changes, this model changes in the same commit.
 * model/check.sh checks it exhaustively for one consumer and zero, one and
 * two control threads; the configuration comes in through -D:
 *   NCTL      control threads (each makes OPS calls, each one of Seek,
 *             StopStream, Interrupt, chosen freely)
 *   BLOCKING  1: a source read may block until the source is interrupted;
 *             the host then also interrupts the stream once, at any moment,
 *             before it releases the bridge (see Shutdown below)
 *   SPURIOUS  1: a condition-variable wait may return without a notify
 *   NFRAMES   frames the source has after each Seek
 *   MAXFAIL   producer failures (source read or Transform) in the whole run
 *   CALLS     GetFrame calls the consumer makes
 * Mutants of the code, each of which the model must catch (check.sh expects
 * those runs to fail):
 *   NO_SECOND_LOOK    the consumer returns null straight after its join,
 *                     without looking at the queue again
 *   POKE_BEFORE_FLAG  Interrupt pokes the source in a hold of the bridge
 *                     mutex of its own, before the one that sets the flag
 *                     and takes the seek count
 *   NOTIFY_BEFORE_END the producer wakes the consumer at the source's end
 *                     before it sets the finished flag
 *   FLAG_OUTSIDE_MUTEX Interrupt sets the finished flag and wakes the
 *                     waiters without the bridge mutex, before the hold that
 *                     takes the seek count and pokes the source
 *   COUNT_AFTER_POKE  Interrupt takes the seek count in a hold of its own,
 *                     after the one that sets the flag and pokes the source
 *   CONTROL_FIRST     Interrupt takes the control mutex before it sets the
 *                     flag and pokes the source
 *
 * Abstracted: frames and futures are counts (a future's Get always returns
 * its frame; its failures never reach the producer side), the position,
 * the statistics and the time counters are left out, BuildTransformers and
 * the transformers' Stop are no-ops, Initialize keeps the range fixed, and
 * the host's Release runs the destructor once every other call has returned.
 */

#ifndef NCTL
#define NCTL 1
#endif
#ifndef OPS
#define OPS 2
#endif
#ifndef BLOCKING
#define BLOCKING 0
#endif
#ifndef SPURIOUS
#define SPURIOUS 0
#endif
#ifndef NFRAMES
#define NFRAMES 2
#endif
#ifndef MAXFAIL
#define MAXFAIL 1
#endif
#ifndef CALLS
#define CALLS 3
#endif
#ifndef NO_SECOND_LOOK
#define NO_SECOND_LOOK 0
#endif
#ifndef POKE_BEFORE_FLAG
#define POKE_BEFORE_FLAG 0
#endif
#ifndef NOTIFY_BEFORE_END
#define NOTIFY_BEFORE_END 0
#endif
#ifndef FLAG_OUTSIDE_MUTEX
#define FLAG_OUTSIDE_MUTEX 0
#endif
#ifndef COUNT_AFTER_POKE
#define COUNT_AFTER_POKE 0
#endif
#ifndef CONTROL_FIRST
#define CONTROL_FIRST 0
#endif

/* The frame-count range of the stored settings. */
#define MINQ 1
#define MAXQ 2

/* m_producer: no thread, running, returned but not joined. */
#define P_NONE    0
#define P_RUNNING 1
#define P_ENDED   2

/* What a source read (or the read plus Transform) gives. */
#define R_FRAME 0
#define R_END   1
#define R_FAIL  2

/* The three std::mutex: 0 free, otherwise the holder's _pid + 1. */
byte bridgeM;    /* m_bridgeMutex */
byte threadM;    /* m_threadMutex */
byte controlM;   /* m_controlMutex */

/* m_wake: who is inside wait(). Only the consumer and the producer wait. */
bit waitC;
bit waitP;

/* Guarded by m_bridgeMutex. */
bool finished;      /* m_finished */
byte qlen;          /* m_pending.size() */
byte failure;       /* m_failure: 0 empty, otherwise the failure's number */
byte seekCount;     /* m_seekCount */
byte waitingIntr;     /* m_waitingInterrupts */

byte pstate;        /* m_producer, guarded by m_threadMutex */

/* The source: frames left after its last Seek, and its interrupted state
 * (set by its Interrupt, cleared by its Seek). */
byte srcpos;
bool srcIntr;

/* Bookkeeping of the model, not of the code. */
byte failsLeft = MAXFAIL;
byte failsMade;         /* failures stored so far; each gets the next number */
byte failsDelivered;    /* bit n: failure n has been rethrown to the consumer */
byte produced;          /* futures queued */
byte delivered;         /* frames GetFrame returned */
bool shutdownChecked;   /* the host's Interrupt has passed its seek check */
bool nullSinceSeek;     /* GetFrame has returned null since the last Seek */
bool consDone;
byte ctlDone;
#if BLOCKING
bool shutdownDone;
#else
bool shutdownDone = true;
#endif

/* std::mutex::lock / unlock. A short section under the bridge mutex that
 * neither blocks nor waits is one atomic step, atomic { lock; ...; unlock }:
 * everything it touches is guarded by that mutex (or, for the source's
 * state, written in one step), so no other process can tell the difference,
 * and the state space stays small. */
#define lock(m)   atomic { (m == 0) -> m = _pid + 1 }
#define unlock(m) d_step { assert(m == _pid + 1); m = 0 }

/* std::condition_variable::wait(lock): registering as a waiter and
 * releasing the bridge mutex are one step; waking and taking the mutex
 * again are two. With SPURIOUS the wait may also return by itself. */
inline cv_wait(w) {
    d_step { assert(bridgeM == _pid + 1); w = 1; bridgeM = 0 };
    if
    :: w == 0 -> skip
    :: SPURIOUS -> w = 0
    fi;
    lock(bridgeM)
}

/* m_wake.notify_one(): any one waiter, or nobody. */
inline notify_one() {
    atomic {
        if
        :: waitC -> waitC = 0
        :: waitP -> waitP = 0
        :: else -> skip
        fi
    }
}

/* m_wake.notify_all() */
inline notify_all() {
    d_step { waitC = 0; waitP = 0 }
}

/* The source's GetFrame, called without any lock. It gives the next frame,
 * its end, or a failure; with BLOCKING it may also block until it is
 * interrupted, and then end or fail. A read blocks only while the host's
 * own Interrupt is still to come: past that, nobody would ever poke it. */
inline SourceGetFrame(r) {
    atomic {
        if
        :: srcpos < NFRAMES -> srcpos++; r = R_FRAME
        :: srcpos >= NFRAMES -> r = R_END
        :: failsLeft > 0 -> failsLeft--; r = R_FAIL
        :: BLOCKING && !shutdownChecked && !srcIntr ->
            srcIntr;    /* blocks until the source's Interrupt */
            if
            :: r = R_END
            :: failsLeft > 0 -> failsLeft--; r = R_FAIL
            fi
        fi
    }
}

/* FerrolinkVideo::JoinProducer (also the join in the destructor) */
inline JoinProducer() {
    lock(threadM);
    if
    :: pstate != P_NONE -> atomic { pstate == P_ENDED -> pstate = P_NONE }
    :: else -> skip
    fi;
    unlock(threadM)
}

/* FerrolinkVideo::StartProducerIfNone, with the bridge mutex held. */
inline StartProducerIfNone() {
    assert(bridgeM == _pid + 1 && !finished);
    lock(threadM);
    if
    :: pstate == P_NONE ->
        /* BuildTransformers; std::thread(&FerrolinkVideo::ProducerThread) */
        atomic { pstate = P_RUNNING; run Producer() }
    :: else -> skip
    fi;
    unlock(threadM)
}

/* FerrolinkVideo::StopProducer */
inline StopProducer() {
    /* a waiting Interrupt has the source poked again (InterruptSource) */
    atomic { lock(bridgeM); finished = true; if :: waitingIntr > 0 -> srcIntr = true :: else -> skip fi; unlock(bridgeM) };
    notify_all();
    lock(threadM);
    if
    :: pstate != P_NONE -> atomic { pstate == P_ENDED -> pstate = P_NONE }
    :: else -> skip
    fi;
    /* the transformers' Stop */
    unlock(threadM)
}

/* FerrolinkVideo::Seek */
inline Seek() {
    lock(controlM);
    StopProducer();
    atomic {
        lock(bridgeM);
        finished = false;
        seekCount++;
        nullSinceSeek = false;
        /* the source's Seek: from the start, no longer interrupted */
        srcpos = 0;
        srcIntr = false;
        unlock(bridgeM)
    };
    unlock(controlM)
}

/* FerrolinkVideo::StopStream */
inline StopStream() {
    lock(controlM);
    StopProducer();
    atomic { lock(bridgeM); /* the position becomes unknown */ unlock(bridgeM) };
    unlock(controlM)
}

/* FerrolinkVideo::Interrupt. `isShutdown' (model bookkeeping): the host's
 * own Interrupt, which notes when it has compared the seek count. */
inline Interrupt(seen, isShutdown) {
#if CONTROL_FIRST
    lock(controlM);
#endif
#if POKE_BEFORE_FLAG
    atomic { lock(bridgeM); srcIntr = true; unlock(bridgeM) };
    atomic { lock(bridgeM); finished = true; seen = seekCount; waitingIntr++; unlock(bridgeM) };
#elif FLAG_OUTSIDE_MUTEX
    finished = true;
    notify_all();
    atomic { lock(bridgeM); seen = seekCount; waitingIntr++; srcIntr = true; unlock(bridgeM) };
#elif COUNT_AFTER_POKE
    atomic { lock(bridgeM); finished = true; waitingIntr++; srcIntr = true; unlock(bridgeM) };
    atomic { lock(bridgeM); seen = seekCount; unlock(bridgeM) };
#else
    atomic {
        lock(bridgeM);
        finished = true;
        seen = seekCount;
        waitingIntr++;
        srcIntr = true;     /* InterruptSource: the source's Interrupt */
        unlock(bridgeM)
    };
#endif
    notify_all();
#if !CONTROL_FIRST
    lock(controlM);
#endif
    atomic {
        lock(bridgeM);
        waitingIntr--;
        if
        :: seekCount != seen ->
            finished = true;
            srcIntr = true  /* InterruptSource once more */
        :: else -> skip
        fi;
        if
        :: isShutdown -> shutdownChecked = true
        :: else -> skip
        fi;
        unlock(bridgeM)
    };
    StopProducer();
    unlock(controlM)
}

/* FerrolinkVideo::ProducerThread, with ReadNextFrame, QueueFuture and
 * StoreFailure. One process per start of the thread. */
proctype Producer() {
    byte r;
    bool stop;
    do
    :: true ->
        /* ReadNextFrame */
        SourceGetFrame(r);
        if
        :: r == R_FAIL -> goto failed
        :: else -> skip
        fi;
        if
        :: r == R_END ->
#if NOTIFY_BEFORE_END
            notify_one();
            atomic { lock(bridgeM); finished = true; unlock(bridgeM) };
#else
            atomic { lock(bridgeM); finished = true; unlock(bridgeM) };
            notify_one();
#endif
            goto ended
        :: else ->
            atomic { lock(bridgeM); /* ChooseTransformer */ unlock(bridgeM) }
        fi;
        /* Transform, without a lock: it may fail (as may "Transformer not
         * found"), and then the frame is lost */
        if
        :: failsLeft > 0 -> failsLeft--; goto failed
        :: true -> skip
        fi;
        /* QueueFuture */
        atomic {
            lock(bridgeM);
            qlen++;
            produced++;
            assert(qlen <= MAXQ);
            unlock(bridgeM)
        };
        notify_all();
        lock(bridgeM);
        do
        :: finished || qlen < MAXQ -> break
        :: else -> cv_wait(waitP)
        od;
        stop = finished;
        unlock(bridgeM);
        if
        :: stop -> goto ended
        :: else -> skip
        fi
    od;
failed:
    /* StoreFailure */
    atomic {
        lock(bridgeM);
        failsMade++;
        failure = failsMade;    /* replaces one stored before */
        finished = true;
        unlock(bridgeM)
    };
    notify_all();
ended:
    pstate = P_ENDED        /* the thread function has returned */
}

/* The observer of what GetFrame returns. A null comes only after every
 * frame queued before it and every stored failure have been handed out
 * (no producer runs by then, so nothing can be queued meanwhile), and
 * after a null neither a frame nor a failure comes out until a Seek.
 * `seen': the seek count when the consumer decided on the null (a Seek
 * since then lifts the second rule). */
inline ReturnsNull(seen) {
    d_step {
        assert(qlen == 0 && failure == 0);
        nullSinceSeek = (seekCount == seen)
    }
}
inline ReturnsFrameOrFailure() {
    assert(!nullSinceSeek)
}

/* The one consumer: GetFrame with TakeNextFuture, CALLS times. */
proctype Consumer() {
    byte calls;
    byte f;
    byte seen;
    bool wake;
    do
    :: calls < CALLS ->
        calls++;
        /* TakeNextFuture */
        lock(bridgeM);
        do
        :: qlen > 0 ->
            qlen--;
            wake = (qlen <= MINQ);
            ReturnsFrameOrFailure();
            unlock(bridgeM);
            if
            :: wake -> notify_one()
            :: else -> skip
            fi;
            /* the future's Get; then GetFrame counts the frame */
            atomic {
                lock(bridgeM);
                delivered++;
                assert(delivered <= produced);
                unlock(bridgeM)
            };
            break
        :: qlen == 0 && failure != 0 ->
            f = failure;
            failure = 0;
            ReturnsFrameOrFailure();
            unlock(bridgeM);
            /* rethrown: each stored failure at most once */
            assert((failsDelivered & (1 << f)) == 0);
            failsDelivered = failsDelivered | (1 << f);
            break
        :: qlen == 0 && failure == 0 && finished ->
#if NO_SECOND_LOOK
            seen = seekCount;
#endif
            unlock(bridgeM);
            JoinProducer();
#if NO_SECOND_LOOK
            ReturnsNull(seen);
            break
#else
            lock(bridgeM);
            if
            :: qlen == 0 && failure == 0 && finished ->
                ReturnsNull(seekCount);
                unlock(bridgeM);
                break
            :: else -> skip         /* looks again */
            fi
#endif
        :: qlen == 0 && failure == 0 && !finished ->
            StartProducerIfNone();
            cv_wait(waitC)          /* plain wait, then every check again */
        od
    :: else -> break
    od;
    consDone = true
}

/* A host thread calling Seek, StopStream and Interrupt. */
proctype Control() {
    byte ops;
    byte seen;
    do
    :: ops < OPS ->
        ops++;
        if
        :: Seek()
        :: StopStream()
        :: Interrupt(seen, false)
        fi
    :: else -> break
    od;
    ctlDone++
}

/* With a source that blocks until interrupted: the host interrupts the
 * stream once, at any moment, before it releases the bridge. */
proctype Shutdown() {
    byte seen;
    Interrupt(seen, true);
    shutdownDone = true
}

/* The host: starts its threads, and once all its calls have returned,
 * drops the last reference: ~FerrolinkVideo. */
init {
    byte i;
    atomic {
        run Consumer();
        do
        :: i < NCTL -> run Control(); i++
        :: else -> break
        od;
        if
        :: BLOCKING -> run Shutdown()
        :: else -> skip
        fi
    };
    (consDone && ctlDone == NCTL && shutdownDone);
    /* ~FerrolinkVideo */
    atomic { lock(bridgeM); finished = true; unlock(bridgeM) };
    notify_all();
    JoinProducer();
    assert(pstate == P_NONE && bridgeM == 0 && threadM == 0 && controlM == 0)
}
