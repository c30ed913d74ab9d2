#!/usr/bin/env python3
"""Finds include cycles inside skills/: between file pairs (a header and its
source count as one unit) and between folders, and includes that climb a
layer. Exits 1 and names them when there are any."""
import os
import re
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
layers = ['common', 'store', 'services', 'net', 'renewal', 'qbo', 'checks']
# The folders each folder may include besides its own.
allowed = {folder: set(layers[:i]) for i, folder in enumerate(layers)}
allowed['net'] = {'common'}
allowed['skillfiles'] = {'common'}

units = {}
for folder, _, files in os.walk(os.path.join(root, 'skills')):
    for name in files:
        if not name.endswith(('.h', '.cpp')):
            continue
        path = os.path.relpath(os.path.join(folder, name), root)
        unit = path.rsplit('.', 1)[0]
        with open(os.path.join(root, path), encoding='utf-8') as source:
            for target in re.findall(r'^#include "(skills/[^"]+)\.h"', source.read(), re.M):
                if target != unit:
                    units.setdefault(unit, set()).add(target)
        units.setdefault(unit, set())

problems = []
for unit, targets in units.items():
    own = unit.split('/')[1]
    if '/' not in unit[len('skills/'):]:
        problems.append(f'{unit} sits directly in skills/')
    for target in targets:
        other = target.split('/')[1]
        if other != own and other not in allowed.get(own, set()):
            problems.append(f'{unit} includes {target}: {own} may not use {other}')


def cycles(graph):
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


for cycle in cycles(units):
    problems.append('file cycle: ' + ' -> '.join(cycle))
folders = {}
for unit, targets in units.items():
    for target in targets:
        if unit.split('/')[1] != target.split('/')[1]:
            folders.setdefault(unit.split('/')[1], set()).add(target.split('/')[1])
for cycle in cycles(folders):
    problems.append('folder cycle: ' + ' -> '.join(cycle))

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
