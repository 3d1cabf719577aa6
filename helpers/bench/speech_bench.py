#!/usr/bin/env python3
"""Word error rate and real-time factor of speech-scribe against the engine's own command-line
decoder (pocketsphinx_continuous -infile) on the same work, in the same run.

Both sides get the same input and the same recogniser settings, so that a difference in the figures
comes from our program and not from the setting up:
- input: five sentences spoken by espeak-ng (22050 Hz), each made 16 kHz mono 16-bit by sox once,
  without dither; both sides read that one file (at 16 kHz our resampler passes the samples through);
- settings: the same model, and speech-scribe's own engine settings (half-bit dither with the fixed
  seed 1, which it needs for stretches of digital silence) given to the command-line decoder too.
What is left differs by design: the engine's voice detection cuts utterances where it is asked,
and speech-scribe asks after every 4096 samples, the command-line decoder after every 2048, so a
cut (and the words around it) may fall elsewhere.

Each side runs as one process per sentence (model loading included). Exits 1 when our word error
rate is higher: the engine is the same, so our decoding must cost no accuracy. There is no absolute
target: the engine gets many words of synthetic speech wrong.

    helpers/bench/speech_bench.py [build/Release/bin]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import wave

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'build', 'Release', 'bin'))
MODEL = subprocess.run(['pkg-config', '--variable=modeldir', 'pocketsphinx'], check=True, stdout=subprocess.PIPE,
                       text=True).stdout.strip() + '/en-us'
# speech-scribe's engine settings beyond the model (helpers/speech-scribe/pocketsphinx_recognizer.cpp).
ENGINE_SETTINGS = ['-dither', 'yes', '-seed', '1']
SENTENCES = [
    'the quick brown fox jumps over the lazy dog',
    'please call stella and ask her to bring these things with her from the store',
    'the weather is nice today and we will go for a walk in the park',
    'she sells sea shells by the sea shore',
    'open the window and let the fresh air into the room',
]


def words(text):
    return [w for w in text.lower().split() if w]


def edit_distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[len(hyp)]


def timed(command, stdin=None):
    start = time.monotonic()
    out = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, text=True)
    return out.stdout, time.monotonic() - start


def ours(path):
    out, seconds = timed([os.path.join(BIN, 'speech-scribe')], json.dumps({'type': 'transcribe', 'path': path}) + '\n')
    answer = json.loads(out.splitlines()[-1])
    return (answer['text'] if answer['type'] == 'transcription' else ''), seconds


def theirs(path):
    out, seconds = timed(['pocketsphinx_continuous', '-infile', path, '-hmm', MODEL + '/en-us',
                          '-lm', MODEL + '/en-us.lm.bin', '-dict', MODEL + '/cmudict-en-us.dict', *ENGINE_SETTINGS,
                          '-logfn', '/dev/null'])
    return ' '.join(out.split()), seconds


def main():
    with tempfile.TemporaryDirectory() as tmp:
        totals = {'speech-scribe': [0, 0.0], 'pocketsphinx_continuous': [0, 0.0]}
        reference_words = 0
        audio_seconds = 0.0
        for n, sentence in enumerate(SENTENCES):
            spoken = os.path.join(tmp, f'{n}.wav')
            speech = os.path.join(tmp, f'{n}-16k.wav')
            subprocess.run(['espeak-ng', '-w', spoken, sentence], check=True)
            subprocess.run(['sox', '-D', spoken, '-r', '16000', '-c', '1', '-b', '16', speech], check=True)
            with wave.open(speech) as w:
                assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
                audio_seconds += w.getnframes() / w.getframerate()
            ref = words(sentence)
            reference_words += len(ref)
            for name, run in (('speech-scribe', ours), ('pocketsphinx_continuous', theirs)):
                text, seconds = run(speech)
                totals[name][0] += edit_distance(ref, words(text))
                totals[name][1] += seconds
                print(f'{name:24s} {sentence!r} -> {text!r}')
        print(f'{reference_words} words, {audio_seconds:.2f} s of speech, 16 kHz mono input and the same settings '
              f'({" ".join(ENGINE_SETTINGS)}) on both sides')
        wer = {name: errors / reference_words for name, (errors, _) in totals.items()}
        for name, (errors, seconds) in totals.items():
            print(f'{name:24s} word error rate {wer[name]:.3f} ({errors} errors), {seconds:.2f} s, '
                  f'real-time factor {seconds / audio_seconds:.3f}')
        ok = wer['speech-scribe'] <= wer['pocketsphinx_continuous']
        print('speech-scribe word error rate no higher:', 'ok' if ok else 'FAILED')
        return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
