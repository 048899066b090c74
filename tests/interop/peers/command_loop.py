"""The stdin command loop of the codec partners. Prints "ready", then reads
one command a line, led by a request number N: "N NAME args...". Every answer
line starts with "RN "; an unknown name answers "RN ERROR unknown command" and
a failure "RN ERROR <type>: <text>".
"""

import sys


def serve(commands):
    """Answers stdin until it ends. `commands` maps a NAME to a function
    (args, answer) where `answer(text)` prints one answer line."""
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) < 2:
            continue
        prefix = "R" + words[0] + " "

        def answer(text, prefix=prefix):
            print(prefix + text, flush=True)

        handler = commands.get(words[1])
        try:
            if handler is None:
                answer("ERROR unknown command")
            else:
                handler(words[2:], answer)
        except Exception as error:  # noqa: BLE001 - every failure is reported
            answer("ERROR %s: %s" % (type(error).__name__, str(error).replace("\n", " ")))
